/*
 * Checks that a Create buffer turns into the right data file header and that this header reaches
 * the disk unchanged. Buffers come from the fixtures, go through the builder and are compared
 * field by field; the last test hands such a header to the skeleton writer and reads the file
 * back. The tests share no state, and the one that writes files does so in its own temporary
 * directory.
 */
#include "engine/file_spec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_fixtures.h"
#include "platform/env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::engine {
namespace {

using fixtures::CreateBuffer;
using fixtures::KeyDef;

TEST(FileSpecTest, ClientDatabaseCreateBufferBecomesItsHeader) {
  std::vector<unsigned char> buffer = fixtures::ClientCreateBuffer();
  buffer[10] = 0x34;  // file flags are carried, not read
  FastTrieveFileSpec spec;
  // The 0x5A fill gives the zero checks at the end their meaning: a byte the builder failed to
  // clear would still read 0x5A.
  std::memset(&spec, 0x5A, sizeof spec);
  ASSERT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 1616, &spec), 0);
  EXPECT_EQ(std::memcmp(spec.signature, "FTKVLYN", 8), 0);
  EXPECT_EQ(spec.headerLength, 1892);
  EXPECT_EQ(spec.recordLength, 90);
  EXPECT_EQ(spec.numberOfKeys, 9);
  EXPECT_EQ(spec.sequenceKey, 9);
  EXPECT_EQ(spec.fileFlags, 0x34);
  EXPECT_EQ(spec.keys[1].position, 9);
  EXPECT_EQ(spec.keys[1].length, 20);
  EXPECT_EQ(spec.keys[1].flags, 35);
  EXPECT_EQ(spec.keys[8].position, 49);
  // Nine descriptors put the table at byte 25 + 9 * 16 = 169 of the buffer, so this entry comes
  // from byte 299.
  EXPECT_EQ(spec.collatingTable[130], 'E');
  EXPECT_EQ(spec.collatingTable[static_cast<unsigned char>('a')], 'A');
  // Everything not taken from the buffer is zero, the unused descriptors too.
  for (unsigned char b : spec.zero8) EXPECT_EQ(b, 0);
  FastTrieveKeySpec zero = {};
  EXPECT_EQ(std::memcmp(&spec.keys[9], &zero, sizeof zero), 0);
}

TEST(FileSpecTest, CollatingTableFollowsTheKeyDescriptors) {
  std::vector<unsigned char> buffer = CreateBuffer(32, {{1, 4, 4}, {5, 4, 7}}, 1);
  // Two descriptors take 32 bytes, so the table starts at 25 + 32 = 57. The falling values expose
  // a shift: a table read one byte late would begin with 254 instead of 255.
  for (int i = 0; i < 256; ++i) buffer[57 + i] = static_cast<unsigned char>(255 - i);
  FastTrieveFileSpec spec;
  ASSERT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 1616, &spec), 0);
  EXPECT_EQ(spec.collatingTable[0], 255);
  EXPECT_EQ(spec.collatingTable[255], 0);
}

// The key count is judged before the sequence key: 0 keys with sequence key 0 break both rules and
// must give 26, not 31. 84 keys would need 25 + 84 * 16 + 256 = 1,625 bytes, 9 more than are read.
TEST(FileSpecTest, RefusedCreateBuffers) {
  struct Case {
    int keys;
    int sequenceKey;
    int want;
  } cases[] = {
      {3, 4, 31}, {3, 0, 31}, {3, -1, 31}, {0, 0, 26}, {0, 1, 26}, {84, 1, 26}, {-5, 1, 26},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> buffer(
        1616, 0xFF);  // the collating table of 84 keys would lie past the end
    fixtures::Put16(buffer, 0, 90);
    fixtures::Put16(buffer, 4, c.keys);
    fixtures::Put16(buffer, 8, c.sequenceKey);
    FastTrieveFileSpec spec;
    EXPECT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 1616, &spec),
              c.want)
        << c.keys << " keys, sequence key " << c.sequenceKey;
  }
  // This buffer is valid, so each -1 below comes from the one bad argument in its call.
  std::vector<unsigned char> buffer = CreateBuffer(90, {{1, 4, 4}}, 1);
  FastTrieveFileSpec spec;
  EXPECT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(nullptr, 1616, &spec), -1);
  EXPECT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 0, &spec), -1);
  EXPECT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 16, nullptr), -1);
}

TEST(FileSpecTest, ShortBufferReadsAsZeros) {
  // 83 keys fill the work area up to its 1,609th byte; a short buffer leaves the rest zero.
  std::vector<KeyDef> keys(83, KeyDef{1, 4, 5});
  std::vector<unsigned char> buffer = CreateBuffer(90, keys, 1, fixtures::NordaTable());
  FastTrieveFileSpec spec;
  ASSERT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 1616, &spec), 0);
  EXPECT_EQ(spec.collatingTable[static_cast<unsigned char>('z')], 'Z');
  // With 83 keys the table starts at byte 1,353, so the entry for 'z' (122) sits at byte 1,475. A
  // length of 1,400 stops short of it, and the builder's zeroed work area supplies the 0.
  ASSERT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 1400, &spec), 0);
  EXPECT_EQ(spec.numberOfKeys, 83);
  EXPECT_EQ(spec.collatingTable[static_cast<unsigned char>('z')], 0);
}

TEST(FileSpecTest, SkeletonFileIsTheHeaderAlone) {
  kvw::testing::TempDir dir;
  std::string path = dir.Sub("db");
  std::vector<unsigned char> buffer = fixtures::ClientCreateBuffer();
  FastTrieveFileSpec spec;
  ASSERT_EQ(BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(buffer.data(), 1616, &spec), 0);
  ASSERT_EQ(CreateFastTrieveSkeletonFile(path.c_str(), &spec, false), 0);
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 1892u);
  EXPECT_EQ(std::memcmp(bytes.data(), &spec, 1892), 0);

  // Creating over a file keeps what follows the header, or truncates it.
  bytes.resize(1892 + 90, 7);
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path, bytes));
  // The new flags make this header differ from the one on disk, so byte 30, the low byte of
  // fileFlags, proves the rewrite.
  spec.fileFlags = 9;
  ASSERT_EQ(CreateFastTrieveSkeletonFile(path.c_str(), &spec, true), 0);
  bytes = kvw::testing::ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 1892u + 90u);
  EXPECT_EQ(bytes[30], 9);
  EXPECT_EQ(bytes[1892 + 89], 7);
  ASSERT_EQ(CreateFastTrieveSkeletonFile(path.c_str(), &spec, false), 0);
  EXPECT_EQ(kvw::testing::ReadFileBytes(path).size(), 1892u);

  // The parent directory does not exist and the writer does not make it, so the open fails.
  EXPECT_EQ(CreateFastTrieveSkeletonFile(dir.Sub("missing/db").c_str(), &spec, false), -1);
}

}  // namespace
}  // namespace kvw::engine
