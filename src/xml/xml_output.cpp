// The exported output functions for FM_XMLNode::Serialize and the attribute check.

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/env.h"
#include "xml/xml_node.h"
#include "xml/xml_text.h"

namespace {

// Open output files by handle. Handles are numbers from a range far above
// descriptors and small table indexes, counted up and not reused until the
// range wraps, so a caller's own number or a closed handle is refused instead
// of reaching another file. Used, like the rest of the library, from one
// thread at a time.
constexpr int kFirstHandle = 0x4B580001;

struct OutputFiles {
  std::unordered_map<int, std::unique_ptr<kvw::platform::File>> open;
  int next = kFirstHandle;
};

OutputFiles& Outputs() {
  static OutputFiles files;
  return files;
}

kvw::platform::File* FileOf(intptr_t handle) {
  const auto& open = Outputs().open;
  if (handle < kFirstHandle || handle > INT32_MAX) return nullptr;
  const auto it = open.find(static_cast<int>(handle));
  return it != open.end() ? it->second.get() : nullptr;
}

}  // namespace

int FM_XMLNode_OpenOutputFileHandle(const char* path) {
  if (path == nullptr) return -1;
  namespace platform = kvw::platform;
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  options.share = platform::Share::kShared;
  options.disposition = platform::Disposition::kCreateAlways;
  std::unique_ptr<platform::File> file;
  if (!platform::GetEnv()->OpenFile(path, options, &file).ok()) return -1;
  OutputFiles& files = Outputs();
  int handle = files.next;
  while (files.open.count(handle) != 0) handle = handle == INT32_MAX ? kFirstHandle : handle + 1;
  try {
    files.open.emplace(handle, std::move(file));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  files.next = handle == INT32_MAX ? kFirstHandle : handle + 1;
  return handle;
}

int FM_XMLNode_CloseOutputFileHandle(int handle) {
  if (FileOf(handle) == nullptr) return -1;
  Outputs().open.erase(handle);
  return 0;
}

int FM_XMLNode_OutputToFileHandle(void* context, const char* bytes, unsigned length) {
  kvw::platform::File* file = FileOf(reinterpret_cast<intptr_t>(context));
  if (file == nullptr || (bytes == nullptr && length != 0) || length > INT32_MAX) return -1;
  if (length == 0) return 0;
  return file->Write(bytes, length).ok() ? static_cast<int>(length) : -1;
}

int FM_XMLNode_OutputToBufferCallback(void* context, const char* bytes, unsigned length) {
  auto* out = static_cast<FM_XMLNodeOutputBuffer_s*>(context);
  if (out == nullptr || out->overflow != 0) return -1;
  // The text and its NUL must fit; otherwise nothing is copied, now or later.
  if (out->buffer == nullptr || length > INT32_MAX || (bytes == nullptr && length != 0) ||
      uint64_t{out->used} + length >= out->capacity) {
    out->overflow = 1;
    return -1;
  }
  if (length != 0) std::memcpy(out->buffer + out->used, bytes, length);
  out->used += length;
  out->buffer[out->used] = '\0';
  return static_cast<int>(length);
}

int FM_XMLNode_CheckAttribute(const char* /*text*/, char /*ch*/, FM_XMLNode* node, const char* name,
                              ...) {
  if (node == nullptr) return 0;
  const char* value = node->GetAttrib(name);
  if (value == nullptr) return 0;
  va_list candidates;
  va_start(candidates, name);
  int result = -1;
  for (int number = 1;; ++number) {
    const char* candidate = va_arg(candidates, const char*);
    if (candidate == nullptr) break;
    if (kvw::xml::EqualNoCase(candidate, value)) {
      result = number;
      break;
    }
  }
  va_end(candidates);
  return result;
}
