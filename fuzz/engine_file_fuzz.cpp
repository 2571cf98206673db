// Opens arbitrary bytes as an engine data file and runs the record-manager
// operations on it: gets, steps, positions and (kept small) writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/fast_trieve.h"
#include "engine/ftrv_service.h"
#include "fuzz/engine_fuzz_support.h"

namespace {

using kvw::engine::fuzzing::Input;

constexpr uint16_t kOperations[] = {5,  6,  7,  9,  11,  12, 13, 15, 22, 23, 24, 33, 34,
                                    35, 44, 45, 55, 105, 98, 99, 2,  3,  4,  8,  50};
constexpr size_t kDataSize = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fz = kvw::engine::fuzzing;
  fz::UseMemoryFiles();
  Input in(data, size);
  const std::string path = kvw::platform::JoinPath(fz::ScratchDir(), "FUZZDB");
  const uint8_t mode = in.Byte();
  std::vector<unsigned char> file;
  if ((mode & 1) != 0) {
    // A sound file with some bytes changed: reaches the slots and keys.
    file = fz::ClientFile(1 + mode % 40);
    for (int patches = in.Byte() % 32; patches > 0; --patches) {
      const size_t at = in.U16() % file.size();
      file[at] = in.Byte();
    }
  } else {
    file = in.Bytes(in.U16() % 8192);
  }
  fz::WriteWhole(path, file);
  kvw::platform::GetEnv()->DeleteFile(path + ".lck");

  unsigned char block[256] = {};
  CFastTrieve* engine = fz::OpenThroughService(path, block, static_cast<int16_t>(in.Byte()));

  for (int steps = 0; steps < 48 && !in.empty(); ++steps) {
    const uint16_t op = kOperations[in.Byte() % (sizeof kOperations / sizeof kOperations[0])];
    const int16_t keyNumber = static_cast<int16_t>(static_cast<int8_t>(in.Byte()) % 12);
    unsigned char buffer[kDataSize] = {};
    unsigned char key[256] = {};
    std::vector<unsigned char> bytes = in.Bytes(in.Byte() % 64);
    if (!bytes.empty()) {
      std::memcpy(buffer, bytes.data(), bytes.size());
      std::memcpy(key, bytes.data(), bytes.size() < sizeof key ? bytes.size() : sizeof key);
    }
    uint16_t dataLength = static_cast<uint16_t>(in.U16() % (kDataSize + 1));
    if (op == 2 || op == 3) {
      // Writes only where they stay small: a short record near the start.
      if (engine == nullptr || !engine->IsOpen() || engine->RecordLength() > 512 ||
          static_cast<uint32_t>(engine->SequenceOf(buffer)) > 3000) {
        continue;
      }
    }
    FtrvServiceFunction(op, block, buffer, &dataLength, key, keyNumber);
  }
  FtrvServiceFunction(1, block, nullptr, nullptr, nullptr, 0);
  return 0;
}
