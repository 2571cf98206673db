// Arbitrary bytes as a family file: every reading operation of the container
// must answer without reading or writing outside its buffers. When the bytes
// happen to form a valid file, a write and a pack must keep it valid and keep
// every other section's content.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "fuzz/fuzz_env.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

namespace kf = kvw::kvfile;

// The path is built once and reused, so each input overwrites the file of the one before it.
const std::string& FilePath() {
  static const std::string path = kvw::platform::JoinPath(kvw::fuzz::ScratchFolder(), "1.P20");
  return path;
}

// Maps each used section number to a copy of its bytes, so two images compare equal when their
// contents match, wherever the sections lie. Offsets and lengths are taken from the directory
// unchecked, so the image must have passed ValidateImage first. If a number occurs twice, the
// first entry counts.
std::map<int64_t, std::vector<uint8_t>> Sections(const std::vector<uint8_t>& image) {
  std::map<int64_t, std::vector<uint8_t>> out;
  kf::FileHeader h;
  std::memcpy(h.bytes.data(), image.data(), kf::kHeaderSize);
  for (int i = 0; i < h.Count(); ++i) {
    kf::DirEntry e;
    std::memcpy(e.bytes.data(), image.data() + kf::kHeaderSize + kf::kEntrySize * i,
                kf::kEntrySize);
    if (!e.Used() || out.count(e.Section())) continue;
    auto from = image.begin() + static_cast<std::ptrdiff_t>(e.Offset());
    out[e.Section()].assign(from, from + static_cast<std::ptrdiff_t>(e.Length()));
  }
  return out;
}

void Check(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check at line %d failed\n", line);
  std::abort();
}
// A macro, so that __LINE__ is the line of the failed check and not one inside Check.
#define Require(condition) Check((condition), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FilePath();
  if (size > (1u << 20)) return 0;
  if (!kvw::fuzz::WriteWholeFile(path, data, size)) return 0;
  // The in-memory files outlive a single input, so a pending file from an earlier one must not be
  // there when Init opens this one.
  kvw::fuzz::MemoryFiles().DeleteFile(kvw::KvFilePendingPath(path));

  CKVFile file;
  if (!file.Init(path.c_str(), 2020, false, false)) return 0;
  file.AccessSection(0);
  file.AccessSection(5);
  file.GetSectionLength(1011);
  std::vector<uint8_t> small(16), large(70000);
  unsigned got = 0;
  for (int section : {0, 4, 5, 1011, 1013}) {
    // The length is only held to the capacity when the read succeeds.
    Require(!file.ReadSection(section, small.data(), 16, &got) || got <= 16);
    Require(!file.ReadSection(section, large.data(), 70000, &got) || got <= 70000);
  }
  const int asked[] = {0, 5, 1011, -1};
  char flags[4];
  file.SectionsExist(asked, flags, 4);
  int count = 0;
  unsigned file_size = 0;
  // With no buffers and capacity 0 this call just asks for the count, which sizes the buffers of
  // the next one. The extra entry keeps that buffer non-empty even for a count of 0.
  file.ReadDirectory(nullptr, nullptr, &count, 0, &file_size);
  std::vector<uint8_t> header(kf::kHeaderSize), entries(kf::kEntrySize * (count + 1));
  file.ReadDirectory(header.data(), entries.data(), &count, count + 1, nullptr);
  int free_bytes = 0, total = 0;
  file.GetSpaceInfo(&free_bytes, &total);
  char flag = 0;
  file.GetModifiedFlag(&flag);
  int32_t counter = 0, time = 0;
  file.GetWriteCount(&counter, &time);
  char tag[4];
  file.GetTag(tag, 4);

  // A valid file stays valid through a write and a pack, and keeps its other sections.
  std::vector<uint8_t> image(data, data + size);
  // The code below depends on this check: Sections copies a whole header, and data[size - 1] needs
  // at least one byte.
  if (!kf::ValidateImage(image, "KVLYN", nullptr)) return 0;
  auto before = Sections(image);
  const uint8_t payload[40] = {1, 2, 3};
  // Gives 0 to 39, so a last byte of 127 writes 7 bytes and one of 200 writes an empty section.
  size_t length = data[size - 1] % sizeof payload;
  // After a refused write the expected map stays as it was, so section 1011 must still have its
  // old content, or still be missing.
  if (file.WriteSection(1011, payload, static_cast<unsigned>(length))) {
    before[1011].assign(payload, payload + length);
  }
  image = kvw::fuzz::ReadWholeFile(path);
  Require(kf::ValidateImage(image, "KVLYN", nullptr));
  Require(Sections(image) == before);
  if (file.Pack()) {
    image = kvw::fuzz::ReadWholeFile(path);
    Require(kf::ValidateImage(image, "KVLYN", nullptr));
    Require(Sections(image) == before);
  }
  return 0;
}
