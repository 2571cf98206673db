// Arbitrary bytes as a family file, held in memory, for the file analysis:
// whatever its header and directory claim, the analysis reads only inside
// the file and its own buffers, delivers at most the caller's capacity (only
// problems when asked), only used entries, with terminated names, and leaves
// the file unchanged. The records are unpacked with a scrambler installed, so
// the seeds' packed sections (scrambled with the same key) take the
// unpacking path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "kvwflat/kvwflat.h"
#include "fuzz/fuzz_env.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

constexpr int32_t kFile = 100;
constexpr int kYear = 2020;
// The key the seeds were written with.
constexpr char kKey[] = "file-analysis-fuzz";

// A data root in the in-memory file system and a scrambler.
struct Setup {
  Setup() {
    const std::string& dir = kvw::fuzz::ScratchFolder();
    kvw::Context& c = kvw::Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", dir.c_str());
    c.taxType = 1;
    c.taxYear = kYear;
    if (!kvw::KvFamilyFilePath(dir.c_str(), 1, kYear, kFile, &path)) std::abort();
    if (!kvw::fuzz::MemoryFiles().CreateDirs(kvw::platform::DirName(path)).ok()) std::abort();
    if (!g_pCKVFileDir->Init(dir.c_str(), 1)) std::abort();
    scrambler.SetKey(reinterpret_cast<const unsigned char*>(kKey), sizeof kKey - 1);
    g_pCEncrypt = &scrambler;
  }
  Encrypt scrambler;
  std::string path;
};

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size > (1u << 20)) return 0;
  if (!kvw::fuzz::WriteWholeFile(setup.path, data, size)) return 0;
  for (const int capacity : {3, 64}) {
    for (const bool problemsOnly : {false, true}) {
      // One entry more than the capacity, as a canary.
      std::vector<KVFlatAnalysisEntry_t> entries(static_cast<size_t>(capacity) + 1);
      std::memset(entries.data(), 0xA5, entries.size() * sizeof entries[0]);
      unsigned char header[KVFLAT_FILE_HEADER_SIZE];
      int count = -1;
      int version = -1;
      int date = -1;
      const int rc = KVFlat_AnalyseFile(kFile, kYear, header, entries.data(), &count, capacity,
                                        problemsOnly, &version, &date);
      Require(rc == 0 || rc == -1);
      Require(count >= 0 && count <= capacity);
      Require(rc == 0 || count == 0);
      const unsigned char* canary = reinterpret_cast<const unsigned char*>(&entries[capacity]);
      for (size_t i = 0; i < sizeof entries[0]; ++i) Require(canary[i] == 0xA5);
      const size_t head = size < sizeof header ? size : sizeof header;
      Require(std::memcmp(header, data, head) == 0);
      for (size_t i = head; i < sizeof header; ++i) Require(header[i] == 0);
      for (int i = 0; i < count; ++i) {
        const KVFlatAnalysisEntry_t& e = entries[static_cast<size_t>(i)];
        Require(e.section >= 1);
        Require(std::memchr(e.name, '\0', sizeof e.name) != nullptr);
        Require(!problemsOnly || e.status != 0);
        Require(e.sizeCheck >= -1 && e.sizeCheck <= 1);
      }
    }
  }
  Require(kvw::fuzz::ReadWholeFile(setup.path) == std::vector<uint8_t>(data, data + size));
  return 0;
}
