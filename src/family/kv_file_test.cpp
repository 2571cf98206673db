/*
 * Checks CKVFile from two sides: what its methods return, and which bytes they leave in the file.
 * Most tests create a file at path_, run operations on it and then compare the raw header,
 * directory entries and data with values worked out by hand. The fixture puts a FaultEnv over an
 * in-memory file system, so a test can fix the clock, make chosen file operations fail and see how
 * long the code slept. Other tests start from files built or damaged byte by byte. The context and
 * the recorded messages are global, so the fixture sets them up anew before each of its tests.
 */
#include "family/kv_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "family/kv_file_format.h"
#include "family/kv_file_testing.h"
#include "foundation/context.h"
#include "platform/fault_env.h"
#include "platform/mem_env.h"
#include "platform/path.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw {
namespace {

namespace kf = kvfile;
using platform::Err;
using platform::FaultOp;
using platform::FaultRule;
using testing::EntryOf;
using testing::HeaderOf;
using testing::Pattern;
using testing::ReadBack;
using testing::ReadFileBytes;
using testing::TextAt;

// Ten digits, which the header and the directory entries store as text.
constexpr int64_t kNow = 1600000000;

// Holds its own copy of the text, so a message can still be compared after the callback has
// returned.
struct Message {
  int category;
  int code;
  std::string text;
};
std::vector<Message> g_messages;
// Registered through a void* cast, so the compiler does not check this signature against the one
// the library calls.
int RecordMessage(int category, int code, const char* text) {
  g_messages.push_back({category, code, text});
  return 0;
}

class KvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContextForTesting();
    // Backup copies go below the data root, so it points into the test's own folder.
    std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "%s", dir_.path().c_str());
    env_.SetNowUnix(kNow);
    path_ = dir_.Sub("100.P20");
    g_messages.clear();
  }
  void TearDown() override { ResetContextForTesting(); }

  // A new file without stamp.
  void Create(CKVFile& f, bool stamp = false) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
    // line.
    ASSERT_TRUE(f.Init(path_.c_str(), 2020, true, stamp)) << std::hex << f.GetErrorCode();
  }
  void Write(CKVFile& f, int section, const std::vector<uint8_t>& data) {
    ASSERT_TRUE(f.WriteSection(section, data.data(), static_cast<unsigned>(data.size())))
        << section << " code " << std::hex << f.GetErrorCode();
  }
  std::vector<uint8_t> Raw() { return ReadFileBytes(path_); }

  // The container's steps need no real disk: its files are kept in memory.
  platform::MemEnv mem_;
  // The order of these members matters: files_ and env_ point to mem_, and scoped_ points to env_.
  // Destruction runs in reverse, so none of them outlives what it points to.
  testing::ScopedFilesEnv files_{&mem_};
  testing::TempDir dir_;
  platform::FaultEnv env_{&mem_};
  platform::ScopedEnv scoped_{&env_};
  std::string path_;
};

TEST(KvFilePathTest, FollowsTheFamilyFileNamingRule) {
  // Turns the backslashes of the expected paths into the platform's separator, so one set of
  // literals serves every host.
  auto host = [](std::string p) {
    for (char& c : p) {
      if (c == '\\') c = platform::kPathSep;
    }
    return p;
  };
  std::string path;
  ASSERT_TRUE(KvFamilyFilePath(host("C:\\data").c_str(), 1, 2020, 100, &path));
  EXPECT_EQ(path, host("C:\\data\\T1\\2020\\100.P20"));
  // The type chooses the folder and the extension's letter, and the year's last two digits follow
  // with their leading zero: type 2 and 2009 give T2 and C09.
  ASSERT_TRUE(KvFamilyFilePath("r", 2, 2009, 7, &path));
  EXPECT_EQ(path, host("r\\T2\\2009\\7.C09"));
  // A negative number keeps its sign in the file name, and the year 2100 ends in 00.
  ASSERT_TRUE(KvFamilyFilePath("r", 3, 2100, -5, &path));
  EXPECT_EQ(path, host("r\\T3\\2100\\-5.T00"));
  // Type 4 is the exception to the folder rule: its folder is T5013, not T4.
  ASSERT_TRUE(KvFamilyFilePath("r", 4, 2024, 2147483647, &path));
  EXPECT_EQ(path, host("r\\T5013\\2024\\2147483647.S24"));
  // The types run from 1 to 4; the values just outside on both sides are refused.
  EXPECT_FALSE(KvFamilyFilePath("r", 0, 2024, 1, &path));
  EXPECT_FALSE(KvFamilyFilePath("r", 5, 2024, 1, &path));
}

// The size is a 144-byte header plus 20 directory entries of 48 bytes: 144 + 960 = 1104.
TEST_F(KvFileTest, NewFileIsExactly1104BytesOfHeaderAndFreeEntries) {
  CKVFile f;
  f.SetTag("AB");
  Create(f);
  std::vector<uint8_t> raw = Raw();
  ASSERT_EQ(raw.size(), 1104u);
  // Starts as all zeros, so the final comparison also proves that every byte not set below is zero
  // in the file.
  std::vector<uint8_t> expected(1104, 0);
  auto put = [&](size_t at, const char* text) { std::memcpy(&expected[at], text, strlen(text)); };
  put(0, "KVLYN");
  put(6, "20");
  // Creating the file counts as its first write, so the counter starts at 1, not 0.
  put(88, "1");
  put(96, "1600000000");
  put(109, "AB");
  put(132, "0");
  put(136, "1");
  put(140, "20");
  // A free entry has the section number -1 and a "0" at its byte 44; its offset, length and time
  // fields stay empty.
  for (size_t i = 0; i < 20; ++i) {
    put(144 + 48 * i, "-1");
    put(144 + 48 * i + 44, "0");
  }
  EXPECT_EQ(raw, expected);
  EXPECT_STREQ(f.GetPath(), path_.c_str());
}

TEST_F(KvFileTest, StampedNewFileHoldsSectionFourAtTheEndOfTheDirectory) {
  CKVFile f;
  Create(f, true);
  std::vector<uint8_t> raw = Raw();
  // The stamp adds 8 bytes of data behind the 1104 bytes of header and directory.
  ASSERT_EQ(raw.size(), 1112u);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 1104, raw.end()),
            (std::vector<uint8_t>{'0', '0', '1', 0, 0, 0, 0, 0}));
  // The stamp is an ordinary section write: it raises the counter from 1 to 2 and sets the
  // modified flag.
  EXPECT_EQ(TextAt(raw, 88, 8), "2");
  EXPECT_EQ(raw[108], '1');
  kf::DirEntry e = EntryOf(raw, 0);
  EXPECT_EQ(e.Section(), 4);
  EXPECT_EQ(e.Offset(), 1104);
  EXPECT_EQ(e.Length(), 8);
  EXPECT_EQ(e.Time(), kNow);
  EXPECT_EQ(TextAt(raw, 144 + 44, 2), "0");
}

// Each step names the entry and the offset the write must get. Step 4 moves section 1011 to entry
// 2 and frees entry 0, whose 80 bytes from 1104 to 1184 then take the 60 bytes of step 5. Entries
// stay in the order of their data, which is why the gap at the front goes with entry 0.
TEST_F(KvFileTest, FirstFitPlacesSectionsAsTheLayoutPrescribes) {
  CKVFile f;
  Create(f);
  struct Step {
    int section;
    size_t length;
    int entry;
    int64_t offset;
  } steps[] = {
      {1011, 100, 0, 1104},                        // first section right behind the directory
      {1011, 80, 0, 1104},                         // shorter: in place
      {1012, 50, 1, 1184},  {1011, 200, 2, 1234},  // longer: the 80-byte gap at 1104 is too small
      {1013, 60, 0, 1104},                         // the gap now fits
  };
  unsigned seed = 0;
  // Checks the raw entry after every step, since later steps free and reuse the same entries.
  for (const Step& s : steps) {
    Write(f, s.section, Pattern(s.length, ++seed));
    std::vector<uint8_t> raw = Raw();
    kf::DirEntry e = EntryOf(raw, s.entry);
    EXPECT_EQ(e.Section(), s.section) << "step " << seed;
    EXPECT_EQ(e.Offset(), s.offset) << "step " << seed;
    EXPECT_EQ(e.Length(), static_cast<int64_t>(s.length)) << "step " << seed;
    EXPECT_EQ(ReadBack(f, s.section), Pattern(s.length, seed));
    testing::ExpectValid(path_);
  }
  std::vector<uint8_t> raw = Raw();
  // Creation plus five writes; a section that moves still counts as one write.
  EXPECT_EQ(TextAt(raw, 88, 8), "6");
  EXPECT_EQ(ReadBack(f, 1012), Pattern(50, 3));
  EXPECT_EQ(ReadBack(f, 1011), Pattern(200, 4));
  // Before entry 0 was taken again it was freed by its first three bytes only.
  CKVFile g;
  ASSERT_TRUE(g.Init(path_.c_str(), 2020, false, false));
  const int gone[] = {1013};
  ASSERT_TRUE(g.RemoveSections(gone, 1));
  // The field held "1013". Writing "-1" and a zero over its first three bytes leaves the old '3'
  // in the fourth.
  raw = Raw();
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 144, raw.begin() + 152),
            (std::vector<uint8_t>{'-', '1', 0, '3', 0, 0, 0, 0}));
  // The old offset and length outlive the removal, so code that walks the directory must test
  // whether an entry is in use before it trusts its range.
  EXPECT_EQ(EntryOf(raw, 0).Offset(), 1104);
  EXPECT_EQ(EntryOf(raw, 0).Length(), 60);
}

TEST_F(KvFileTest, TwentyFirstSectionGrowsTheDirectoryAndKeepsTheFileLength) {
  CKVFile f;
  Create(f);
  // Fills all 20 entries: section 1011 gets 3000 bytes and the others 41 to 59 bytes, so the next
  // new section needs a larger directory.
  for (int i = 0; i < 20; ++i) Write(f, 1011 + i, Pattern(i == 0 ? 3000 : 40 + i, i));
  // Shrinking section 1011 in place leaves a 2990-byte hole at the front.
  Write(f, 1011, Pattern(10, 99));
  uint64_t before = Raw().size();
  // No entry is free, so this write adds 20 entries. Their 960 bytes push the start of the data
  // from 1104 to 2064.
  Write(f, 2011, Pattern(10, 50));

  std::vector<uint8_t> raw = Raw();
  EXPECT_EQ(raw.size(), before) << "growing the directory does not shorten the file";
  kf::FileHeader h = HeaderOf(raw);
  EXPECT_EQ(h.Count(), 40);
  // Creation, 20 first writes, the shrinking write and this last one make 23; growing the
  // directory adds no count of its own.
  EXPECT_EQ(h.Counter(), 23);
  // Growing also closes the hole: every section must start exactly where the one before it ends,
  // beginning at 144 + 48 * 40 = 2064.
  int64_t next = 144 + 48 * 40;
  for (int i = 0; i < 21; ++i) {
    kf::DirEntry e = EntryOf(raw, i);
    ASSERT_TRUE(e.Used()) << i;
    EXPECT_EQ(e.Offset(), next) << i;
    next += e.Length();
  }
  EXPECT_EQ(EntryOf(raw, 20).Section(), 2011);
  // Entries added by the growth and not used yet must equal fresh ones byte for byte, with nothing
  // left over from the data that lay there.
  for (int i = 21; i < 40; ++i) {
    kf::DirEntry e = EntryOf(raw, i);
    EXPECT_EQ(e.bytes, kf::DirEntry::Fresh().bytes) << i;
  }
  for (int i = 1; i < 20; ++i) EXPECT_EQ(ReadBack(f, 1011 + i), Pattern(40 + i, i));
  EXPECT_EQ(ReadBack(f, 1011), Pattern(10, 99));
  EXPECT_EQ(ReadBack(f, 2011), Pattern(10, 50));
  testing::ExpectValid(path_);
  // Neither helper file of the rebuild may be left beside the family file once the write has
  // returned.
  EXPECT_FALSE(env_.FileExists(KvFilePendingPath(path_)));
  EXPECT_FALSE(env_.FileExists(KvFileTempPath(path_)));

  int free_bytes = 0, size = 0;
  ASSERT_TRUE(f.GetSpaceInfo(&free_bytes, &size));
  EXPECT_EQ(size, static_cast<int>(raw.size()));
  // The file keeps its 5054 bytes while the data now ends at 3034, so 2020 bytes at the end count
  // as free.
  EXPECT_EQ(free_bytes, static_cast<int>(raw.size() - next));
}

TEST_F(KvFileTest, PackLaysSectionsOutContiguouslyAndKeepsCounterAndFlag) {
  CKVFile f;
  Create(f);
  Write(f, 5, Pattern(500, 1));
  Write(f, 1011, Pattern(300, 2));
  Write(f, 1012, Pattern(200, 3));
  // Section 5 had 500 bytes at 1104. With 900 it no longer fits there and goes to 2104, where
  // section 1012 ends.
  Write(f, 5, Pattern(900, 4));  // moves behind 1012, leaving a hole
  const int gone[] = {1011};
  ASSERT_TRUE(f.RemoveSections(gone, 1));
  // A value that the code's own writes do not set, so finding it after Pack proves that the flag
  // was carried over.
  ASSERT_TRUE(f.SetModifiedFlag('x'));
  std::vector<uint8_t> before = Raw();
  // Moves the clock so that the header's new time can be told from the times kept in the entries.
  env_.SetNowUnix(kNow + 100);
  ASSERT_TRUE(f.Pack());

  std::vector<uint8_t> raw = Raw();
  // Only the two remaining sections are left behind the directory, so the file shrinks from 3004
  // to 2204 bytes.
  ASSERT_EQ(raw.size(), 1104u + 200 + 900);
  kf::FileHeader h = HeaderOf(raw);
  // Packing changes no section's content, so it does not count as a write.
  EXPECT_EQ(h.Counter(), HeaderOf(before).Counter());
  EXPECT_EQ(h.Modified(), 'x');
  EXPECT_EQ(h.Time(), kNow + 100);
  EXPECT_EQ(h.Count(), 20);
  // Pack keeps the order of the data, not that of the numbers: 1012 lay in front of 5 and so comes
  // first.
  EXPECT_EQ(EntryOf(raw, 0).Section(), 1012);
  EXPECT_EQ(EntryOf(raw, 0).Offset(), 1104);
  EXPECT_EQ(EntryOf(raw, 1).Section(), 5);
  EXPECT_EQ(EntryOf(raw, 1).Offset(), 1304);
  EXPECT_EQ(EntryOf(raw, 1).Time(), kNow) << "an entry keeps the time of its write";
  for (int i = 2; i < 20; ++i) EXPECT_EQ(EntryOf(raw, i).bytes, kf::DirEntry::Fresh().bytes);
  EXPECT_EQ(ReadBack(f, 1012), Pattern(200, 3));
  EXPECT_EQ(ReadBack(f, 5), Pattern(900, 4));
  int free_bytes = -1, size = 0;
  ASSERT_TRUE(f.GetSpaceInfo(&free_bytes, &size));
  EXPECT_EQ(free_bytes, 0);
}

TEST_F(KvFileTest, ReadsTruncateToTheCapacityAndReportMissingSections) {
  CKVFile f;
  Create(f);
  Write(f, 1011, Pattern(100, 7));
  // The filler shows whether a read wrote past the capacity it was given.
  std::vector<uint8_t> buf(100, 0xEE);
  unsigned got = 0;
  // A buffer smaller than the section is no error: the call succeeds with the first 40 of the 100
  // bytes.
  ASSERT_TRUE(f.ReadSection(1011, buf.data(), 40, &got));
  EXPECT_EQ(got, 40u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 40, Pattern(100, 7).begin()));
  EXPECT_EQ(buf[40], 0xEE);

  EXPECT_EQ(f.GetSectionLength(1011), 100u);
  // Section 0 has no directory entry, yet it counts as present in any file that opens, with a
  // length of 1.
  EXPECT_EQ(f.GetSectionLength(0), 1u);
  // A length of 0 alone does not say why; the error code tells a missing section from an empty
  // one.
  EXPECT_EQ(f.GetSectionLength(1012), 0u);
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_NOSECTION);
  EXPECT_TRUE(f.AccessSection(0));
  EXPECT_TRUE(f.AccessSection(1011));
  EXPECT_FALSE(f.AccessSection(2011));
  EXPECT_FALSE(f.ReadSection(2011, buf.data(), 100, &got));
  EXPECT_EQ(got, 0u);
  // Reading section 0 succeeds without a buffer, so it can serve as a test of whether the file
  // opens.
  EXPECT_TRUE(f.ReadSection(0, nullptr, 0, &got));

  const int sections[] = {0, 1011, 999, 1012};
  // Preset to 9, so the result proves that the flags of missing sections are written too, not just
  // those of present ones.
  char flags[4] = {9, 9, 9, 9};
  ASSERT_TRUE(f.SectionsExist(sections, flags, 4));
  EXPECT_EQ(std::vector<char>(flags, flags + 4), (std::vector<char>{1, 1, 0, 0}));
}

// A read with an image gives the bytes a plain read gives, wherever the
// section lies against the image's limit, and the image holds the counter,
// the directory and the file's first bytes of that same open.
TEST_F(KvFileTest, AReadWithAnImageReadsAsAPlainReadAndKeepsTheFilesStart) {
  CKVFile f;
  Create(f);
  Write(f, 1011, Pattern(1000, 1));  // at 1104
  Write(f, 1012, Pattern(1000, 2));  // at 2104, across a limit of 2500
  Write(f, 1013, Pattern(1000, 3));  // at 3104, past it
  int32_t counter = 0;
  ASSERT_TRUE(f.GetWriteCount(&counter, nullptr));
  // The file is 1104 + 3 * 1000 = 4104 bytes long, which decides below how much an image can hold.
  const std::vector<uint8_t> raw = Raw();
  struct Case {
    size_t limit;
    int section;
    unsigned capacity;
  };
  // With limit 2500, section 1011 lies inside the image, 1012 crosses its end and 1013 lies behind
  // it. A capacity of 200 on 1012 ends at 2304, so that read stays inside although the section
  // does not. Limit 0 keeps no bytes, and 100000 keeps the whole file.
  const Case cases[] = {
      {2500, 1011, 1000}, {2500, 1011, 10}, {2500, 1012, 1000}, {2500, 1013, 1000},
      {2500, 1012, 200},  {0, 1012, 1000},  {100000, 1013, 1000},
  };
  for (const Case& c : cases) {
    // Puts limit and section into one number for the failure message: 2500 and 1012 give 25001012.
    SCOPED_TRACE(c.limit * 10000 + c.section);
    std::vector<uint8_t> plain(c.capacity, 0xEE), imaged(c.capacity, 0xEE);
    unsigned plainGot = 0, imagedGot = 0;
    ASSERT_TRUE(f.ReadSection(c.section, plain.data(), c.capacity, &plainGot));
    kvw::KvFileImage image;
    image.limit = c.limit;
    ASSERT_TRUE(f.ReadSectionWithImage(c.section, imaged.data(), c.capacity, &imagedGot, &image));
    EXPECT_EQ(imagedGot, plainGot);
    EXPECT_EQ(imaged, plain);
    EXPECT_EQ(image.counter, counter);
    // The image holds the whole directory, free entries included, whatever the limit is.
    EXPECT_EQ(image.entries.size(), 20u);
    // The limit is an upper bound, so a file shorter than it gives just its own bytes.
    const size_t kept = std::min(c.limit, raw.size());
    EXPECT_EQ(image.bytes, std::vector<uint8_t>(raw.begin(), raw.begin() + kept));
    EXPECT_EQ(image.whole, c.limit > raw.size());
  }
  // A missing section fails as a plain read does, with the image filled.
  kvw::KvFileImage image;
  image.limit = 2500;
  // Starts at 9 so that the 0 below must come from the failed call.
  unsigned got = 9;
  std::vector<uint8_t> buf(10);
  EXPECT_FALSE(f.ReadSectionWithImage(2011, buf.data(), 10, &got, &image));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_NOSECTION);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(image.counter, counter);
  EXPECT_EQ(image.bytes.size(), 2500u);
}

TEST_F(KvFileTest, AppendExtendsASectionOrWritesANewOne) {
  CKVFile f;
  Create(f);
  std::vector<uint8_t> a = Pattern(30, 1), b = Pattern(20, 2);
  // The first call finds no section 1011 and creates it with 30 bytes; the second extends it to
  // 50.
  ASSERT_TRUE(f.AppendToSection(1011, a.data(), 30));
  ASSERT_TRUE(f.AppendToSection(1011, b.data(), 20));
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(ReadBack(f, 1011), both);
  // Section 0 can be read but has no data of its own to extend, so appending to it is refused.
  EXPECT_FALSE(f.AppendToSection(0, a.data(), 30));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_NOSECTION);
}

TEST_F(KvFileTest, RemovingFreesEntriesAndMarksTheFileModified) {
  CKVFile f;
  Create(f);
  for (int s : {4, 5, 1011, 1013, 1350, 2011}) Write(f, s, Pattern(100, static_cast<unsigned>(s)));
  // Clears the flag that the writes have set, so the '1' found below can only come from the
  // removal.
  ASSERT_TRUE(f.SetModifiedFlag('0'));
  Ctx().quietWrite = true;  // removals mark the file whatever the switch says
  ASSERT_TRUE(f.RemoveSectionsInRange(1000, 1999));
  Ctx().quietWrite = false;
  std::vector<uint8_t> raw = Raw();
  EXPECT_EQ(raw[108], '1');
  // Creation, six writes and one removal make 8. The three sections removed count as one change,
  // and setting the flag counts as none.
  EXPECT_EQ(HeaderOf(raw).Counter(), 8);
  for (int s : {4, 5, 2011}) EXPECT_TRUE(f.AccessSection(s)) << s;
  for (int s : {1011, 1013, 1350}) EXPECT_FALSE(f.AccessSection(s)) << s;
  int free_bytes = 0, size = 0;
  ASSERT_TRUE(f.GetSpaceInfo(&free_bytes, &size));
  // Removing gives back entries, not file length: the file still has all 600 data bytes, of which
  // 300 are free.
  EXPECT_EQ(size, 1104 + 600);
  EXPECT_EQ(free_bytes, 300);

  std::vector<uint8_t> before = Raw();
  EXPECT_TRUE(f.RemoveSections(nullptr, 0));
  EXPECT_EQ(Raw(), before) << "an empty list touches nothing";
  // Section 77 is not in the file; a missing number does not make the call fail or keep section 5
  // from being removed.
  const int some[] = {5, 77};
  ASSERT_TRUE(f.RemoveSections(some, 2));
  EXPECT_FALSE(f.AccessSection(5));
  ASSERT_TRUE(f.RemoveAllSections());
  EXPECT_FALSE(f.AccessSection(4));
  EXPECT_FALSE(f.AccessSection(2011));
}

TEST_F(KvFileTest, QuietWriteCountsTheChangeButLeavesTheFlag) {
  CKVFile f;
  Create(f);
  Ctx().quietWrite = true;
  Write(f, 14, Pattern(10, 1));
  std::vector<uint8_t> raw = Raw();
  // The flag is still the zero byte of a new file, not the character '0'.
  EXPECT_EQ(raw[108], 0);
  EXPECT_EQ(TextAt(raw, 88, 8), "2");
  Ctx().quietWrite = false;
  Write(f, 14, Pattern(10, 2));
  EXPECT_EQ(Raw()[108], '1');
}

TEST_F(KvFileTest, HeaderAccessors) {
  CKVFile f;
  f.SetTag("XYZW");  // three characters reach the header
  Create(f);
  char flag = 'q';
  ASSERT_TRUE(f.GetModifiedFlag(&flag));
  EXPECT_EQ(flag, 0);
  int32_t count = 0, time = 0;
  ASSERT_TRUE(f.GetWriteCount(&count, &time));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(time, kNow);
  // Sets the counter to exactly this value; the call does not add a count for itself.
  ASSERT_TRUE(f.SetWriteCount(77));
  ASSERT_TRUE(f.GetWriteCount(&count, nullptr));
  EXPECT_EQ(count, 77);
  ASSERT_TRUE(f.SetModifiedFlag('1'));
  std::vector<uint8_t> raw = Raw();
  EXPECT_EQ(raw[108], '1');
  EXPECT_EQ(TextAt(raw, 88, 8), "77") << "setting the flag leaves the counter";
  // The x characters show that the terminating zero is written by GetTag.
  char tag[5] = {'x', 'x', 'x', 'x', 'x'};
  ASSERT_TRUE(f.GetTag(tag, 4));
  EXPECT_STREQ(tag, "XYZ");
  // Two bytes cannot hold three characters and the terminator, so the call fails rather than
  // shorten the tag.
  EXPECT_FALSE(f.GetTag(tag, 2));
  // The pin value comes back as given, not reduced to 0 or 1.
  f.SetPinned(3);
  EXPECT_EQ(f.IsPinned(), 3);
}

TEST_F(KvFileTest, ReadDirectoryNeedsRoomForMoreThanTheCount) {
  CKVFile f;
  Create(f);
  Write(f, 1011, Pattern(10, 1));
  std::vector<uint8_t> raw = Raw();
  int count = -1;
  unsigned size = 0;
  // Even a refused call reports the entry count and the file size, so a caller can ask with null
  // buffers first and then allocate.
  EXPECT_FALSE(f.ReadDirectory(nullptr, nullptr, &count, 0, &size));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_DIRSIZE);
  EXPECT_EQ(count, 20);
  EXPECT_EQ(size, raw.size());
  std::vector<uint8_t> header(144), entries(48 * 21, 0xAB);
  // Room for exactly 20 entries is refused although 20 would fit; the capacity has to be greater
  // than the count.
  EXPECT_FALSE(f.ReadDirectory(header.data(), entries.data(), &count, 20, nullptr));
  ASSERT_TRUE(f.ReadDirectory(header.data(), entries.data(), &count, 21, nullptr));
  EXPECT_EQ(header, std::vector<uint8_t>(raw.begin(), raw.begin() + 144));
  EXPECT_TRUE(std::equal(entries.begin(), entries.begin() + 960, raw.begin() + 144));
  // The spare 21st entry is left as it was: 20 * 48 = 960 bytes are written.
  EXPECT_EQ(entries[960], 0xAB);
}

TEST_F(KvFileTest, SectionNumbersOutsideTheFieldAreRefusedWithoutOpening) {
  CKVFile f;
  Create(f);
  // Taken after Create, so any later difference comes from the refused writes alone.
  uint64_t opens = env_.Count(FaultOp::kOpen);
  for (int bad : {0, -1, -1011, 10000000}) {
    EXPECT_FALSE(f.WriteSection(bad, "x", 1)) << bad;
    EXPECT_EQ(f.GetErrorCode(), FILE_ERR_NOSECTION);
  }
  EXPECT_EQ(env_.Count(FaultOp::kOpen), opens);
  // The number is text in an 8-byte field, so seven digits and a zero make 9999999 the largest
  // section.
  Write(f, 9999999, Pattern(5, 1));
  EXPECT_EQ(ReadBack(f, 9999999), Pattern(5, 1));
}

TEST_F(KvFileTest, EveryOperationNeedsInit) {
  CKVFile f;
  char flag = 0;
  int count = 0, a = 0, b = 0;
  unsigned got = 0;
  // Section 0, present in any open file, fails as well before Init, so the check for Init comes
  // first.
  EXPECT_FALSE(f.AccessSection(0));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_NOTINIT);
  EXPECT_EQ(f.GetSectionLength(0), 0u);
  EXPECT_FALSE(f.ReadSection(1, nullptr, 0, &got));
  EXPECT_FALSE(f.WriteSection(1, "x", 1));
  EXPECT_FALSE(f.AppendToSection(1, "x", 1));
  EXPECT_FALSE(f.RemoveSectionsInRange(1, 2));
  EXPECT_FALSE(f.ReadDirectory(nullptr, nullptr, &count, 0, nullptr));
  EXPECT_FALSE(f.Pack());
  EXPECT_FALSE(f.GetSpaceInfo(&a, &b));
  EXPECT_FALSE(f.OpenStream(false));
  EXPECT_FALSE(f.GetModifiedFlag(&flag));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_NOTINIT);
  EXPECT_EQ(env_.Count(FaultOp::kOpen), 0u);

  // Without permission to create, Init on a missing file fails, leaves the object unusable and
  // makes no file.
  EXPECT_FALSE(f.Init(path_.c_str(), 2020, false, false));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_NOTINIT);
  EXPECT_FALSE(env_.FileExists(path_));
  // A path that is too long or null is refused even when creation is allowed.
  std::string too_long(300, 'a');
  EXPECT_FALSE(f.Init(too_long.c_str(), 2020, true, false));
  EXPECT_FALSE(f.Init(nullptr, 2020, true, false));
}

TEST_F(KvFileTest, InitOpensAnExistingFileWithoutTouchingIt) {
  {
    CKVFile f;
    Create(f);
    Write(f, 5, Pattern(10, 1));
  }
  std::vector<uint8_t> before = Raw();
  CKVFile g;
  // Creation, the stamp and the year 2021 apply only to a new file; an existing one keeps its
  // bytes.
  ASSERT_TRUE(g.Init(path_.c_str(), 2021, true, true));
  EXPECT_EQ(Raw(), before);
  EXPECT_EQ(ReadBack(g, 5), Pattern(10, 1));
}

TEST_F(KvFileTest, InitReportsItsThreeProblemsToTheMessageCallback) {
  {
    CKVFile f;
    Create(f);
  }
  // Messages are recorded from here on, and the tests at the end count on exactly one from each
  // failing Init.
  KVFlat_SetCallBack(2, 0, reinterpret_cast<void*>(&RecordMessage));
  const std::string p = path_;

  CKVFile denied;
  EXPECT_FALSE(denied.AccessSection(0));  // leaves FILE_ERR_NOTINIT behind
  FaultRule stat_rule;
  // Makes the query about the file fail, so Init stops before it tries to open it.
  stat_rule.op = FaultOp::kGetInfo;
  stat_rule.error = Err::kAccessDenied;
  env_.AddRule(stat_rule);
  EXPECT_FALSE(denied.Init(p.c_str(), 2020, true, false));
  EXPECT_EQ(denied.GetErrorCode(), FILE_ERR_NOTINIT) << "the error code stays as it was";
  env_.ClearRules();

  CKVFile held;
  FaultRule open_rule;
  open_rule.op = FaultOp::kOpen;
  // The open is tried three times, so the rule must last; a rule that ran out earlier would let a
  // later attempt succeed.
  open_rule.times = FaultRule::kForever;
  open_rule.error = Err::kSharingViolation;
  env_.AddRule(open_rule);
  env_.ClearSleeps();
  EXPECT_FALSE(held.Init(p.c_str(), 2020, true, false));
  EXPECT_EQ(held.GetErrorCode(), FILE_ERR_OPEN);
  // Each of the three attempts is followed by a wait, the last one included.
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{500, 500, 500}));
  env_.ClearRules();

  CKVFile unsized;
  FaultRule size_rule;
  size_rule.op = FaultOp::kSize;
  env_.AddRule(size_rule);
  EXPECT_FALSE(unsized.Init(p.c_str(), 2020, true, false));
  env_.ClearRules();

  // Three failing Init calls gave three messages, so the AccessSection call that failed before
  // them reported nothing.
  ASSERT_EQ(g_messages.size(), 3u);
  // The access error carries code 0, as this path sets no file error; the other two carry the
  // object's code.
  EXPECT_EQ(g_messages[0].code, 0);
  EXPECT_EQ(g_messages[0].text, "CKVFile::Init: file access denied " + p);
  EXPECT_EQ(g_messages[1].category, 2);
  EXPECT_EQ(g_messages[1].code, FILE_ERR_OPEN);
  EXPECT_EQ(g_messages[1].text, "CKVFile::Init: INVALID_HANDLE_VALUE on " + p);
  EXPECT_EQ(g_messages[2].category, 2);
  EXPECT_EQ(g_messages[2].code, unsized.GetErrorCode());
  EXPECT_EQ(g_messages[2].text, "CKVFile::Init: INVALID_FILE_SIZE on " + p);

  // Without a callback the same failure reports nothing.
  KVFlat_SetCallBack(2, 0, nullptr);
  env_.AddRule(size_rule);
  EXPECT_FALSE(unsized.Init(p.c_str(), 2020, true, false));
  EXPECT_EQ(g_messages.size(), 3u);
}

TEST_F(KvFileTest, EmptyFileIsCreatedAgainAfterABackupCopy) {
  // A file that exists with 0 bytes is treated as new, but a copy of it is kept first.
  ASSERT_TRUE(testing::WriteFileBytes(path_, {}));
  CKVFile f;
  Create(f);
  EXPECT_EQ(Raw().size(), 1104u);
  std::vector<platform::DirEntry> copies;
  std::string folder = dir_.Sub("T1/backup/cr");
  ASSERT_TRUE(env_.ListDir(folder, "*", &copies).ok());
  ASSERT_EQ(copies.size(), 1u);
  // Local time of the fixed clock, as the copy's name carries it.
  std::time_t t = kNow;
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%Hh%Mm%Ss", std::localtime(&t));
  EXPECT_EQ(copies[0].name, std::string(stamp) + "__100.P20");
  // The copy is empty, so it was made before the new header and directory were written.
  EXPECT_EQ(copies[0].size, 0u);
}

TEST_F(KvFileTest, BackupCopyGoesBelowTheTaxTypeFolderOfTheDataRoot) {
  CKVFile f;
  Create(f);
  Write(f, 5, Pattern(50, 1));
  // Type 4 moves the backup folder to T5013, the same folder name as in the family file path.
  Ctx().taxType = 4;
  f.BackupCopy("rl");
  // A name with a path in it and an empty name are both ignored, so copies cannot land outside the
  // backup folder.
  f.BackupCopy("../escape");
  f.BackupCopy("");
  std::vector<platform::DirEntry> copies;
  ASSERT_TRUE(env_.ListDir(dir_.Sub("T5013/backup/rl"), "*__100.P20", &copies).ok());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadFileBytes(dir_.Sub("T5013/backup/rl/" + copies[0].name)), Raw());
  std::vector<platform::DirEntry> top;
  ASSERT_TRUE(env_.ListDir(dir_.Sub("T5013/backup"), "*", &top).ok());
  EXPECT_EQ(top.size(), 1u) << "only the plain subfolder name is used";
  EXPECT_FALSE(env_.FileExists(dir_.Sub("T5013/escape")));

  // Without a data root there is no backup folder to write to.
  Ctx().dataRoot[0] = '\0';
  uint64_t opens = env_.Count(FaultOp::kOpen);
  f.BackupCopy("rl");
  EXPECT_EQ(env_.Count(FaultOp::kOpen), opens);
}

TEST_F(KvFileTest, StreamHoldsTheFileExclusively) {
  CKVFile f;
  Create(f);
  Write(f, 1011, Pattern(100, 1));
  Write(f, 1011, Pattern(10, 2));  // leaves 90 free bytes to pack away
  // The true asks for packing before the stream opens, which brings the file down to 1104 + 10 =
  // 1114 bytes.
  ASSERT_TRUE(f.OpenStream(true));
  // The object holds one stream at a time, and the refused second call leaves the first one open.
  EXPECT_FALSE(f.OpenStream(false));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_OPEN);

  CKVFile other;
  env_.ClearSleeps();
  EXPECT_FALSE(other.Init(path_.c_str(), 2020, false, false));
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{500, 500, 500}));
  EXPECT_FALSE(f.AccessSection(0)) << "the object's own operations wait for its stream too";
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_OPEN);

  // Reads of 500 give 500, 500 and a short 114 that still succeeds; the next one, at the end,
  // fails and stops the loop. With 2000 bytes, every request of 500 stays within the buffer.
  std::vector<uint8_t> all(2000);
  unsigned got = 0, total = 0;
  while (f.ReadStream(all.data() + total, 500, &got)) total += got;
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_READ);
  EXPECT_EQ(total, 1114u) << "packed before the stream opened";
  ASSERT_TRUE(f.RewindStream());
  ASSERT_TRUE(f.ReadStream(all.data(), 5, &got));
  EXPECT_EQ(std::string(all.begin(), all.begin() + 5), "KVLYN");
  ASSERT_TRUE(f.RewindStream());
  // Overwrites bytes 0 to 7 in place. The length is passed as 8 because the text has a zero in the
  // middle.
  ASSERT_TRUE(f.WriteStream("KVLYN\0\x39\x39", 8));
  EXPECT_TRUE(f.CloseStream());
  // Closing a stream that is already closed succeeds, so callers may close without checking first.
  EXPECT_TRUE(f.CloseStream());
  EXPECT_EQ(TextAt(Raw(), 6, 3), "99");

  for (bool ok : {f.ReadStream(all.data(), 1, &got), f.WriteStream("x", 1), f.RewindStream()}) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(f.GetErrorCode(), FILE_ERR_OPEN);
  }
  // The object whose Init failed earlier can be initialised again once the stream is closed.
  EXPECT_TRUE(other.Init(path_.c_str(), 2020, false, false));
}

TEST_F(KvFileTest, DestroyClosesAForgottenStream) {
  CKVFile* f = new CKVFile;
  ASSERT_TRUE(f->Init(path_.c_str(), 2020, true, false));
  ASSERT_TRUE(f->OpenStream(false));
  f->Destroy();
  CKVFile g;
  // A stream still open would make this Init fail after its waits, so success shows that Destroy
  // gave the file up.
  EXPECT_TRUE(g.Init(path_.c_str(), 2020, false, false));
  EXPECT_TRUE(g.AccessSection(0));
}

// A valid file with sections 5 (100 bytes at 1104) and 1011 (50 bytes at
// 1204), damaged in one way per case.
struct Damage {
  const char* name;
  void (*apply)(std::vector<uint8_t>& raw);
  int lookup;       // AccessSection(5): 0 for true, else the code
  int read;         // ReadSection(5)
  int header_only;  // GetModifiedFlag
  // When true, the write, removal, append and pack that follow must leave the damaged bytes
  // exactly as they are.
  bool never_written;
};

// Clears the field before copying, so no old digits remain: "-5" in a field of 4 becomes '-', '5'
// and two zeros. Text as long as the field leaves no terminator.
void SetText(std::vector<uint8_t>& raw, size_t at, size_t width, const char* text) {
  std::memset(&raw[at], 0, width);
  std::memcpy(&raw[at], text, std::min(width, std::strlen(text)));
}

// Offsets from 144 on belong to entry 0, which is section 5: its offset text is at 152, its length
// at 160. A bad count breaks every directory lookup but not the flag, which needs the header
// alone. A bad range leaves the lookup working, and a read may then succeed with fewer bytes. A
// count of 0 is a valid, empty directory, so such a file may be written.
const Damage kDamages[] = {
    {"short header", [](std::vector<uint8_t>& r) { r.resize(100); }, FILE_ERR_HEADER,
     FILE_ERR_HEADER, FILE_ERR_HEADER, true},
    {"sixth byte not zero", [](std::vector<uint8_t>& r) { r[5] = 'X'; }, FILE_ERR_SIGNATURE,
     FILE_ERR_SIGNATURE, FILE_ERR_SIGNATURE, true},
    {"other signature", [](std::vector<uint8_t>& r) { r[0] = 'k'; }, FILE_ERR_SIGNATURE,
     FILE_ERR_SIGNATURE, FILE_ERR_SIGNATURE, true},
    {"count past the end", [](std::vector<uint8_t>& r) { SetText(r, 140, 4, "500"); },
     FILE_ERR_READ, FILE_ERR_READ, 0, true},
    {"negative count", [](std::vector<uint8_t>& r) { SetText(r, 140, 4, "-5"); }, FILE_ERR_READ,
     FILE_ERR_READ, 0, true},
    {"unterminated count", [](std::vector<uint8_t>& r) { std::memcpy(&r[140], "9999", 4); },
     FILE_ERR_READ, FILE_ERR_READ, 0, true},
    {"count 0", [](std::vector<uint8_t>& r) { SetText(r, 140, 4, "0"); }, FILE_ERR_NOSECTION,
     FILE_ERR_NOSECTION, 0, false},
    {"offset past the end", [](std::vector<uint8_t>& r) { SetText(r, 144 + 8, 8, "99999"); }, 0, 0,
     0, false},
    {"length past the end", [](std::vector<uint8_t>& r) { SetText(r, 144 + 16, 16, "999999"); }, 0,
     0, 0, false},
    {"huge length",
     [](std::vector<uint8_t>& r) { std::memcpy(&r[144 + 16], "9999999999999999", 16); }, 0, 0, 0,
     false},
    {"negative offset", [](std::vector<uint8_t>& r) { SetText(r, 144 + 8, 8, "-5"); }, 0,
     FILE_ERR_SEEK, 0, false},
    {"offset inside the header", [](std::vector<uint8_t>& r) { SetText(r, 144 + 8, 8, "10"); }, 0,
     0, 0, false},
};

TEST_F(KvFileTest, DamagedFilesAnswerWithTheirCodesAndStayInsideTheirBuffers) {
  {
    CKVFile f;
    Create(f);
    Write(f, 5, Pattern(100, 5));
    Write(f, 1011, Pattern(50, 11));
  }
  const std::vector<uint8_t> good = Raw();
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bad = good;
    d.apply(bad);
    ASSERT_TRUE(testing::WriteFileBytes(path_, bad));
    CKVFile f;
    // Init succeeds on all of these files, so damage shows only in the operation that first reads
    // the header or directory.
    ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
    // The argument is evaluated before the body runs, so the error code read here belongs to the
    // call being checked.
    auto code = [&f](bool ok) { return ok ? 0 : f.GetErrorCode(); };

    EXPECT_EQ(code(f.AccessSection(5)), d.lookup);
    // The read is told of 60 bytes; the 4 behind them are a guard that must keep its filler.
    std::vector<uint8_t> buf(64, 0xEE);
    unsigned got = 12345;
    EXPECT_EQ(code(f.ReadSection(5, buf.data(), 60, &got)), d.read);
    EXPECT_LE(got, 60u);
    EXPECT_EQ(buf[60], 0xEE);
    char flag = 0;
    EXPECT_EQ(code(f.GetModifiedFlag(&flag)), d.header_only);
    // The remaining reading operations only have to keep to their buffers.
    f.GetSectionLength(1011);
    std::vector<uint8_t> header(144), entries(48 * 40);
    int count = 0;
    f.ReadDirectory(header.data(), entries.data(), &count, 40, nullptr);
    // The count field has four bytes with a terminator, so no accepted count goes beyond three
    // digits.
    EXPECT_LE(count, 999);
    int free_bytes = 0, size = 0;
    f.GetSpaceInfo(&free_bytes, &size);
    const int ask[] = {5, 0, 1011};
    char flags[3];
    f.SectionsExist(ask, flags, 3);

    std::vector<uint8_t> data = Pattern(30, 77);
    bool wrote = f.WriteSection(1012, data.data(), 30);
    if (d.never_written) {
      EXPECT_FALSE(wrote);
    } else if (!wrote) {
      // Only where the data cannot be placed clear of a damaged entry's range.
      EXPECT_EQ(Raw(), bad);
    } else {
      EXPECT_TRUE(HeaderOf(Raw()).HasSignature("KVLYN"));
      EXPECT_EQ(ReadBack(f, 1012), data);
    }
    // Section 77 is not in the file; the call is here to see whether it writes to a damaged file.
    const int gone[] = {77};
    f.RemoveSections(gone, 1);
    f.AppendToSection(1011, data.data(), 30);
    f.Pack();
    if (d.never_written) {
      EXPECT_EQ(Raw(), bad) << "a file without a valid header and directory is never written";
    }
    // A write into a directory of 0 entries has to grow it first, and the file must be valid after
    // all the steps above.
    if (std::strcmp(d.name, "count 0") == 0) testing::ExpectValid(path_);
  }
}

// A freed entry keeps its old offset, and the first-fit walk takes the gap up
// to it. In a file whose free entries carry any offsets, that gap may reach past
// an empty section further down: the data must not pass its offset, or the
// directory is no longer in data order.
TEST_F(KvFileTest, DataNeverPassesAnEmptySectionLaterInTheDirectory) {
  // Section 4 ends at 1112. Going by the free entry's offset 51615 alone, 24 bytes would fit there
  // and end at 1136, past the empty section at 1134. With that section at 1112 there is no room in
  // front of it at all.
  for (int64_t empty_at : {1134, 1112}) {
    SCOPED_TRACE(empty_at);
    kf::FileHeader h = kf::FileHeader::New("KVLYN", 2020, kNow, "");
    std::vector<kf::DirEntry> entries(20, kf::DirEntry::Fresh());
    entries[0].Fill(4, 1104, 8, kNow);
    // Only the offset is set, so the entry stays free while it points far behind the 1200-byte
    // file.
    entries[2].SetOffset(51615);
    entries[3].Fill(1021, empty_at, 0, kNow);
    testing::WriteRawFile(path_, h, entries, 1200);
    CKVFile f;
    ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
    std::vector<uint8_t> data = Pattern(24, 9);
    ASSERT_TRUE(f.WriteSection(1011, data.data(), 24));
    testing::ExpectValid(path_);
    EXPECT_EQ(ReadBack(f, 1011), data);
    EXPECT_EQ(ReadBack(f, 4).size(), 8u);
    EXPECT_TRUE(f.AccessSection(1021));
  }
}

TEST_F(KvFileTest, DirectoryOf980EntriesCannotGrow) {
  kf::FileHeader h = kf::FileHeader::New("KVLYN", 2020, kNow, "");
  // Another 20 entries would make 1000, a fourth digit in a field that needs its terminator, so
  // 980 is the last size.
  h.SetCount(980);
  std::vector<kf::DirEntry> entries(980, kf::DirEntry::Fresh());
  int64_t start = kf::DataStart(980);
  // Every entry is in use and the 1-byte sections touch, so there is neither a free entry nor a
  // gap.
  for (int i = 0; i < 980; ++i) entries[i].Fill(1011 + i, start + i, 1, kNow);
  testing::WriteRawFile(path_, h, entries, static_cast<uint64_t>(start + 980));
  const std::vector<uint8_t> before = Raw();
  CKVFile f;
  ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
  EXPECT_FALSE(f.WriteSection(5, "abc", 3));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_WRITE);
  EXPECT_FALSE(f.WriteSection(1011, "ab", 2)) << "a longer section would need a new entry too";
  EXPECT_EQ(Raw(), before);
  EXPECT_TRUE(f.WriteSection(1011, "", 0)) << "in place still works";
  // Packing needs no new entry, so a full directory does not stop it, and the count stays as it
  // was.
  EXPECT_TRUE(f.Pack());
  EXPECT_EQ(HeaderOf(Raw()).Count(), 980);
}

TEST_F(KvFileTest, DataCannotPassTheSevenDigitOffset) {
  kf::FileHeader h = kf::FileHeader::New("KVLYN", 2020, kNow, "");
  std::vector<kf::DirEntry> entries(20, kf::DirEntry::Fresh());
  entries[0].Fill(1011, 1104, 9998000, kNow);  // ends at 9,999,104
  testing::WriteRawFile(path_, h, entries, 9999104);
  CKVFile f;
  ASSERT_TRUE(f.Init(path_.c_str(), 2020, false, false));
  std::vector<uint8_t> data = Pattern(1000, 3);
  // 9,999,104 + 897 = 10,000,001, one byte more than the file may hold.
  EXPECT_FALSE(f.WriteSection(1012, data.data(), 897));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_WRITE);
  std::vector<uint8_t> raw = Raw();
  EXPECT_EQ(raw.size(), 9999104u);
  // The refused write changed neither the counter nor the directory, and the file did not get
  // longer.
  EXPECT_EQ(HeaderOf(raw).Counter(), 1);
  EXPECT_FALSE(EntryOf(raw, 1).Used());
  ASSERT_TRUE(f.WriteSection(1012, data.data(), 896)) << "the last byte may lie at 9,999,999";
  EXPECT_EQ(ReadFileBytes(path_).size(), 10000000u);

  // A directory that must grow cannot move the data past the limit either.
  for (int i = 2; i < 20; ++i) entries[i].Fill(2000 + i, 9999104 + 896, 0, kNow);
  entries[1].Fill(1012, 9999104, 896, kNow);
  testing::WriteRawFile(path_, h, entries, 10000000);
  // Growing would move all data up by 960 bytes, from 1104 to 2064, and its end past 10,000,000.
  // The write is refused, and no helper file stays behind.
  EXPECT_FALSE(f.WriteSection(3011, "x", 1));
  EXPECT_EQ(f.GetErrorCode(), FILE_ERR_WRITE);
  EXPECT_EQ(HeaderOf(Raw()).Count(), 20);
  EXPECT_FALSE(env_.FileExists(KvFileTempPath(path_)));
  EXPECT_FALSE(env_.FileExists(KvFilePendingPath(path_)));
}

}  // namespace
}  // namespace kvw
