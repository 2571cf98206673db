// Feeds arbitrary change-log contents to an engine with a sound data file:
// as the whole log, as entries appended after it was opened, or as a log
// rewritten or cut short under it. The keys must stay consistent throughout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/change_log.h"
#include "engine/fast_trieve.h"
#include "engine/ftrv_service.h"
#include "fuzz/engine_fuzz_support.h"

namespace {

using kvw::engine::fuzzing::Input;

void CheckKeys(CFastTrieve* engine) {
  if (engine == nullptr || !engine->IsOpen()) return;
  for (int k = 0; k < engine->NumberOfKeys(); ++k) {
    if (!engine->GetKeyIndex(k)->CheckConsistency()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fz = kvw::engine::fuzzing;
  fz::UseMemoryFiles();
  Input in(data, size);
  const std::string path = kvw::platform::JoinPath(fz::ScratchDir(), "LOGDB");
  const std::string log = path + ".lck";
  fz::WriteWhole(path, fz::ClientFile(24));
  const uint8_t mode = in.Byte();
  if (mode % 3 == 0) {
    fz::WriteWhole(log, in.Bytes(in.U16() % 4096));
  } else {
    kvw::platform::GetEnv()->DeleteFile(log);
    CreateEmptyChangeLogFile(log.c_str(), true, mode & 4 ? 1 : 0);
  }

  unsigned char block[256] = {};
  CFastTrieve* engine = fz::OpenThroughService(path, block, 0);
  CheckKeys(engine);

  // A second reader of the log on its own.
  CChangeLog reader(log.c_str());
  reader.SaveState(true);

  for (int rounds = 0; rounds < 8 && !in.empty(); ++rounds) {
    const uint8_t how = in.Byte();
    std::vector<unsigned char> bytes = in.Bytes(in.U16() % 2048);
    if (how % 4 == 0) {
      fz::WriteWhole(log, bytes);  // made again, or cut short
    } else {
      fz::Append(log, bytes);
    }
    int32_t seqs[100];
    int count = 0;
    if (reader.GetChangeSeqs(seqs, &count, 100) != 0) reader.SaveState(true);
    if (count < 0 || count > 99) std::abort();

    unsigned char buffer[256] = {};
    unsigned char key[256] = {};
    const int32_t value = static_cast<int32_t>(1000 + (how % 30) * 3);
    std::memcpy(key, &value, sizeof value);
    uint16_t dataLength = sizeof buffer;
    FtrvServiceFunction(5, block, buffer, &dataLength, key, 0);  // refreshes or rebuilds
    CheckKeys(engine);
    if (how & 0x10) {
      kvw::engine::fixtures::Client c;
      c.clientId = 5000 + how;
      c.name = "Fuzz";
      c.seq = 30u + how % 8;
      std::vector<unsigned char> r = kvw::engine::fixtures::ClientRecord(c);
      dataLength = static_cast<uint16_t>(r.size());
      FtrvServiceFunction(2, block, r.data(), &dataLength, key, 0);
      CheckKeys(engine);
    }
  }
  FtrvServiceFunction(1, block, nullptr, nullptr, nullptr, 0);
  return 0;
}
