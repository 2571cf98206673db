// The exported output functions for FM_XMLNode::Serialize and the attribute check.

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "xml/xml_node.h"
#include "xml/xml_text.h"

namespace {

// Open output files. A handle is its slot's index + 1, so that no live handle
// is 0; closed slots are reused. Used, like the rest of the library, from one
// thread at a time.
std::vector<std::unique_ptr<kvw::platform::File>>& OutputFiles() {
  static std::vector<std::unique_ptr<kvw::platform::File>> files;
  return files;
}

kvw::platform::File* FileOf(int handle) {
  auto& files = OutputFiles();
  if (handle < 1 || static_cast<size_t>(handle) > files.size()) return nullptr;
  return files[static_cast<size_t>(handle) - 1].get();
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
  auto& files = OutputFiles();
  size_t slot = 0;
  while (slot < files.size() && files[slot] != nullptr) ++slot;
  if (slot >= INT32_MAX) return -1;
  if (slot == files.size()) files.emplace_back();
  files[slot] = std::move(file);
  return static_cast<int>(slot) + 1;
}

int FM_XMLNode_CloseOutputFileHandle(int handle) {
  if (FileOf(handle) == nullptr) return -1;
  OutputFiles()[static_cast<size_t>(handle) - 1].reset();
  return 0;
}

int FM_XMLNode_OutputToFileHandle(void* context, const char* bytes, unsigned length) {
  kvw::platform::File* file = FileOf(static_cast<int>(reinterpret_cast<intptr_t>(context)));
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
