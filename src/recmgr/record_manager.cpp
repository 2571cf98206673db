#include "recmgr/record_manager.h"

#include <memory>

#include "platform/env.h"

namespace kvw::recmgr {
namespace {

struct Loader {
  std::string configured;  // SetRecordManagerLibrary's name, or empty
  std::unique_ptr<platform::Library> library;
  RecordManagerEntry entry = nullptr;
  std::string failed;  // the name whose load failed last
};

Loader& TheLoader() {
  static Loader loader;
  return loader;
}

RecordManagerEntry Entry() {
  Loader& l = TheLoader();
  if (l.entry != nullptr) return l.entry;
  std::string name = RecordManagerLibrary();
  if (name.empty() || name == l.failed) return nullptr;
  std::unique_ptr<platform::Library> library;
  if (platform::GetEnv()->LoadLibrary(name, &library).ok()) {
    l.entry = reinterpret_cast<RecordManagerEntry>(library->Symbol(kRecordManagerEntryName));
  }
  if (l.entry == nullptr) {
    l.failed = name;
    return nullptr;
  }
  l.library = std::move(library);
  l.failed.clear();
  return l.entry;
}

}  // namespace

void SetRecordManagerLibrary(const char* name) {
  Loader& l = TheLoader();
  l.entry = nullptr;
  l.library.reset();
  l.failed.clear();
  l.configured = name != nullptr ? name : "";
}

std::string RecordManagerLibrary() {
  const Loader& l = TheLoader();
  if (!l.configured.empty()) return l.configured;
  std::string value;
  if (platform::GetEnv()->GetEnvVar(kRecordManagerEnvVar, &value) && !value.empty()) return value;
#ifdef _WIN32
  return "wbtrv32.dll";
#else
  return std::string();
#endif
}

}  // namespace kvw::recmgr

int16_t BtrvServiceFunction(uint16_t operation, void* positionBlock, void* data,
                            uint16_t* dataLength, void* keyBuffer, int16_t keyNumber) {
  using namespace kvw::recmgr;
  RecordManagerEntry entry = Entry();
  if (entry == nullptr) return kStatusRecordManagerInactive;
  uint32_t length = dataLength != nullptr ? *dataLength : 0;
  // The entry is told the key buffer holds 255 bytes; calls that need no key
  // pass none, and get a blank one so the record manager never reaches past it.
  uint8_t spare_key[256] = {};
  if (keyBuffer == nullptr) keyBuffer = spare_key;
  int status = entry(operation, positionBlock, data, &length, keyBuffer, 255,
                     static_cast<int8_t>(keyNumber));
  if (dataLength != nullptr) *dataLength = static_cast<uint16_t>(length);
  return static_cast<int16_t>(status);
}
