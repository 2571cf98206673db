/*
 * Runs CFamFile against family files on disk: paths, loads, recovery, member numbers, commits and
 * the refusals that protect a file. A typical test commits a small family through one object, then
 * changes or damages the file, and checks the outcome through a second object or the raw bytes, so
 * that nothing is answered from the first object's memory. Held files and full disks come from
 * fault rules in the root's environment, user answers from a message log, and recovered families
 * from a fake source. The context, its callbacks and the summary manager pointer are global state,
 * so a test that sets one of the latter two puts it back.
 */
#include "family/family_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "family/family_testing.h"
#include "family/kv_file.h"
#include "family/kv_file_testing.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "platform/fault_env.h"
#include "summary/sum_file.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::Client;
using testing::FamilyRecord;
using testing::NewMember;
using testing::RecordBytes;
using testing::RecordOf;

constexpr int kYear = 2020;
constexpr int32_t kFile = 100;

// Supplies the data root with its fault environment and helpers that look at the stored bytes
// directly. The helpers bypass CFamFile, so a test can damage one section or compare it without
// trusting the class under test.
class FamilyFileTest : public ::testing::Test {
 protected:
  // A head, a spouse and a dependant of the head, each with a yearly record
  // (the head also with variables), committed into a new family file.
  void MakeFamily(int32_t file, int year, unsigned seed, std::vector<uint8_t>* record = nullptr) {
    CFamFile fam(file, year, 0, true);
    // The path must be free: a second call for the same file and year needs another root or tax
    // type, or it stops here.
    ASSERT_TRUE(fam.IsNewFile());
    const unsigned types[] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
      auto m = NewMember(&fam, Client(file + i, types[i], file, year));
      // Length and seed both depend on the member and the family's seed. With seed 1 the head gets
      // 401 bytes of seed 1, the spouse 451 of seed 2 and the dependant 501 of seed 3; later tests
      // expect exactly these.
      ASSERT_TRUE(m->GetRec(22, 0)->Set(RecordBytes(400 + 50 * i + seed, seed + i).data(),
                                        400 + 50 * i + seed, true));
      if (i == 0) {
        ASSERT_TRUE(m->GetRec(2, 0)->Set(RecordBytes(90, seed).data(), 90, true));
      }
      // The family owns the member once the add returns true, hence the release afterwards. On a
      // failure the unique_ptr keeps and deletes it.
      ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
      m.release();
    }
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err)) << std::hex << err;
    // A successful commit ends the new state, so a later commit of the same object does not count
    // as the first one.
    EXPECT_FALSE(fam.IsNewFile());
    if (record != nullptr) *record = FamilyRecord(fam);
  }
  std::vector<uint8_t> RawSection(const std::string& path, int section) {
    return testing::SectionsOf(testing::ReadFileBytes(path))[section];
  }
  // Offset of a section's data in the stored file (0 when absent).
  static size_t SectionOffset(const std::vector<uint8_t>& image, int section) {
    // Goes through the directory entry by entry. An entry has to be in use as well as carry the
    // number, since the number of an unused entry says nothing about stored data.
    int count = testing::HeaderOf(image).Count();
    for (int i = 0; i < count; ++i) {
      kvfile::DirEntry e = testing::EntryOf(image, i);
      if (e.Used() && e.Section() == section) return static_cast<size_t>(e.Offset());
    }
    return 0;
  }

  testing::FamilyRoot root_;
};

TEST_F(FamilyFileTest, BuildFamilyFilePath) {
  struct Case {
    int taxType;
    int year;
    const char* tail;
  } cases[] = {{1, 2020, "T1/2020/100.P20"},
               {2, 2009, "T2/2009/100.C09"},
               {3, 0, "T3/2020/100.T20"},
               {4, 2021, "T5013/2021/100.S21"}};
  for (const Case& c : cases) {
    Ctx().taxType = c.taxType;
    char path[300];
    ASSERT_TRUE(CFamFile::BuildFamilyFilePath(path, sizeof path, kFile, c.year));
    std::string expected = platform::JoinPath(root_.path(), c.tail);
    for (char& ch : expected) {
      if (ch == '/') ch = platform::kPathSep;
    }
    EXPECT_EQ(path, expected);
    // The buffer has room for the text but not for its zero byte. It is filled with 'x', so a zero
    // in the last place proves that the refused call still ended the buffer.
    std::vector<char> exact(expected.size(), 'x');
    EXPECT_FALSE(CFamFile::BuildFamilyFilePath(exact.data(), static_cast<unsigned>(exact.size()),
                                               kFile, c.year));
    EXPECT_EQ(exact.back(), '\0');
  }
  // This tax type has no letter for the extension, so even a large enough buffer gets no path.
  Ctx().taxType = 5;
  char path[300];
  EXPECT_FALSE(CFamFile::BuildFamilyFilePath(path, sizeof path, kFile, kYear));
}

TEST_F(FamilyFileTest, CommittedFamilyReloadsByteForByteForEveryTaxType) {
  for (int taxType = 1; taxType <= 4; ++taxType) {
    // Switching the tax type moves the family to another folder, so the same file number is new
    // again in each pass.
    root_.Use(taxType, kYear);
    std::vector<uint8_t> record;
    MakeFamily(kFile, kYear, static_cast<unsigned>(taxType), &record);
    ASSERT_FALSE(record.empty());
    CFamFile loaded(kFile, kYear, 0, false);
    ASSERT_TRUE(loaded.InitializeFromFile(false)) << taxType;
    EXPECT_FALSE(loaded.GetReadSecurityFail());
    EXPECT_EQ(FamilyRecord(loaded), record) << taxType;
    ASSERT_EQ(loaded.GetMemberCount(true), 3u);
    for (int i = 0; i < 3; ++i) {
      unsigned seed = static_cast<unsigned>(taxType) + static_cast<unsigned>(i);
      // For tax type 2, for example, the spouse's record is 400 + 50 + 2 = 452 bytes of seed 3. A
      // length or seed of a neighbour would show that sections were mixed up between members.
      EXPECT_EQ(RecordOf(loaded, kFile + i, 22),
                RecordBytes(400 + 50 * i + static_cast<unsigned>(taxType), seed));
      // Members got their numbers in the order they joined, 1 to 3, and the numbers must survive
      // the reload because the sections are formed from them.
      EXPECT_EQ(loaded.GetMemberById(kFile + i)->GetMemberNumber(), i + 1);
    }
    EXPECT_EQ(RecordOf(loaded, kFile, 2), RecordBytes(90, static_cast<unsigned>(taxType)));
    EXPECT_TRUE(platform::Env::Default()->FileExists(root_.PathOf(kFile, kYear)));
  }
}

TEST_F(FamilyFileTest, FirstCommitOfANewFileWritesTheVersionStamp) {
  VersionStamp& v = Ctx().versionStamp;
  v.value = 0x01020304;
  v.length = 5;
  std::memcpy(v.data, "ABCDE", 5);
  MakeFamily(kFile, kYear, 1);
  // Section 4 holds the value and the length as four bytes each, lowest byte first, then the data:
  // 0x01020304 becomes 4, 3, 2, 1, the length 5 becomes 5, 0, 0, 0, and five letters follow, 13
  // bytes in all.
  const std::vector<uint8_t> stamp = {4, 3, 2, 1, 5, 0, 0, 0, 'A', 'B', 'C', 'D', 'E'};
  EXPECT_EQ(RawSection(root_.PathOf(kFile, kYear), 4), stamp);

  // Later commits leave it.
  std::memcpy(v.data, "XXXXX", 5);
  // Asking for creation of a file that exists just opens it. The context's stamp was changed
  // above, so a stamp written a second time would be seen as the letters X.
  CFamFile fam(kFile, kYear, 0, true);
  EXPECT_FALSE(fam.IsNewFile());
  ASSERT_TRUE(fam.InitializeFromFile(false));
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err));
  EXPECT_EQ(RawSection(root_.PathOf(kFile, kYear), 4), stamp);
}

TEST_F(FamilyFileTest, MissingFileWithoutCreateFailsQuietlyWithCodeFour) {
  testing::ScopedMessageLog messages;
  CFamFile fam(kFile, kYear, 0, false);
  int err = 0;
  // The absence is reported through the code alone: no message is raised, the family is not marked
  // as unreadable, and no file appears as a side effect.
  EXPECT_FALSE(fam.Load(kFile, kYear, true, &err));
  EXPECT_EQ(err, kFamErrMissing);
  EXPECT_FALSE(fam.GetReadSecurityFail());
  EXPECT_TRUE(messages.log().calls.empty());
  EXPECT_FALSE(platform::Env::Default()->FileExists(root_.PathOf(kFile, kYear)));
}

TEST_F(FamilyFileTest, MissingFileWithCreateTakesTheFamilyFromTheManager) {
  testing::FakeFamilySource source;
  source.managerFamily = testing::PlainFamily(
      {Client(kFile, 1, kFile, kYear), Client(kFile + 1, 2, kFile, kYear)}, kYear);
  CFamFile fam(kFile, kYear, 0, false);
  int err = 0;
  // The load succeeds although the code stays at 4, so a caller cannot take a nonzero code for a
  // failure; here it tells that the file was created.
  ASSERT_TRUE(fam.LoadWithCreate(kFile, kYear, true, true, &err));
  EXPECT_EQ(err, kFamErrMissing);
  EXPECT_EQ(source.managerCalls, 1);
  EXPECT_EQ(fam.GetMemberCount(true), 2u);
  // The test calls no commit: the load itself has to leave the version stamp (4) and the family
  // record (5) in the new file.
  auto sections = testing::SectionsOf(testing::ReadFileBytes(root_.PathOf(kFile, kYear)));
  EXPECT_EQ(sections.count(4), 1u);
  EXPECT_EQ(sections.count(5), 1u);

  // Without a family to take the file is created all the same, and stays empty.
  source.managerFamily.reset();
  CFamFile other(kFile + 50, kYear, 0, false);
  // With no family to take, the code is the missing section's instead of 4. The family stays
  // unmarked, which distinguishes an empty file from one that could not be read.
  EXPECT_FALSE(other.LoadWithCreate(kFile + 50, kYear, true, true, &err));
  EXPECT_EQ(err, FILE_ERR_NOSECTION);
  EXPECT_FALSE(other.GetReadSecurityFail());
  EXPECT_TRUE(platform::Env::Default()->FileExists(root_.PathOf(kFile + 50, kYear)));
}

TEST_F(FamilyFileTest, MissingFamilyRecordIsBuiltFromTheDatabase) {
  MakeFamily(kFile, kYear, 1);
  {
    // The block ends the container's lifetime before the family opens the same file. Section 5 is
    // the family record; the members' sections are left in place.
    CKVFile file;
    ASSERT_TRUE(file.Init(root_.PathOf(kFile, kYear).c_str(), kYear, false, false));
    int five = 5;
    ASSERT_TRUE(file.RemoveSections(&five, 1));
  }
  testing::FakeFamilySource source;
  source.database = true;
  // This family has two members where the file had three, so the count below shows which source
  // the members came from.
  source.databaseFamily = testing::PlainFamily(
      {Client(kFile, 1, kFile, kYear), Client(kFile + 1, 2, kFile, kYear)}, kYear);
  CFamFile fam(kFile, kYear, 0, false);
  int err = -1;
  ASSERT_TRUE(fam.Load(kFile, kYear, true, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(source.databaseCalls, 1);
  EXPECT_EQ(fam.GetMemberCount(true), 2u);
  EXPECT_FALSE(fam.GetReadSecurityFail());
  // The members find their own records again.
  EXPECT_EQ(RecordOf(fam, kFile + 1, 22), RecordBytes(451, 2));
}

// The ways a family file gets damaged on disk, with the previous year's file
// intact: a damaged record is replaced by the previous year's family only to
// read from, never to write back; a missing one is recovered for good.
TEST_F(FamilyFileTest, DamagedOrMissingFamilyRecordRecoversFromThePreviousYear) {
  enum Damage { kFlippedByte, kCutFile, kMissingSection };
  for (Damage damage : {kFlippedByte, kCutFile, kMissingSection}) {
    SCOPED_TRACE(damage);
    // A root of its own for each damage, since MakeFamily insists on a file that does not exist
    // yet.
    testing::FamilyRoot root;
    std::vector<uint8_t> lastYear;
    MakeFamily(kFile, kYear - 1, 7, &lastYear);
    MakeFamily(kFile, kYear, 1);
    std::string path = root.PathOf(kFile, kYear);
    std::vector<uint8_t> image = testing::ReadFileBytes(path);
    size_t at = SectionOffset(image, 5);
    ASSERT_NE(at, 0u);
    if (damage == kFlippedByte) {
      // Changes one byte inside the record's stored data and leaves the file's length as it was.
      image[at + 40] ^= 0x5A;
      ASSERT_TRUE(testing::WriteFileBytes(path, image));
    } else if (damage == kCutFile) {
      // Ends the file 30 bytes into the record's data, so the section is present in name but
      // incomplete.
      image.resize(at + 30);
      ASSERT_TRUE(testing::WriteFileBytes(path, image));
    } else {
      CKVFile file;
      ASSERT_TRUE(file.Init(path.c_str(), kYear, false, false));
      int five = 5;
      ASSERT_TRUE(file.RemoveSections(&five, 1));
    }
    // Taken after the damage, so that the comparison at the end shows whether a refused commit
    // altered the damaged file.
    const std::vector<uint8_t> damaged = testing::ReadFileBytes(path);
    const std::vector<uint8_t> previous = testing::ReadFileBytes(root.PathOf(kFile, kYear - 1));

    CFamFile fam(kFile, kYear, 0, false);
    int err = 0;
    // A recovered family gives true together with a nonzero code. The caller can show the members,
    // while the code still tells that this year's record was not read.
    EXPECT_TRUE(fam.Load(kFile, kYear, true, &err));
    EXPECT_NE(err, 0);
    ASSERT_EQ(fam.GetMemberCount(true), 3u);
    // The members come from last year's file but must carry the year that was asked for, in the
    // family and in the member alike.
    EXPECT_EQ(fam.GetTaxYear(), kYear);
    EXPECT_EQ(fam.GetMemberById(kFile + 2)->GetTaxYear(), kYear);
    EXPECT_EQ(testing::ReadFileBytes(root.PathOf(kFile, kYear - 1)), previous);

    int commitErr = 0;
    // With the record absent there is nothing a commit could overwrite, so the recovered family
    // may be stored. With a damaged one the mark stays and the commit is refused with code 12,
    // before any byte changes.
    if (damage == kMissingSection) {
      EXPECT_EQ(err, FILE_ERR_NOSECTION);
      EXPECT_FALSE(fam.GetReadSecurityFail());
      ASSERT_TRUE(fam.Commit(&commitErr));
      CFamFile again(kFile, kYear, 0, false);
      ASSERT_TRUE(again.InitializeFromFile(false));
      EXPECT_EQ(again.GetMemberCount(true), 3u);
      EXPECT_FALSE(again.GetReadSecurityFail());
    } else {
      EXPECT_TRUE(fam.GetReadSecurityFail());
      EXPECT_FALSE(fam.Commit(&commitErr));
      EXPECT_EQ(commitErr, kFamErrCommitRefused);
      EXPECT_EQ(testing::ReadFileBytes(path), damaged) << "nothing written";
    }
  }
}

TEST_F(FamilyFileTest, DamagedRecordWithoutAnyRecoveryBlocksCommit) {
  MakeFamily(kFile, kYear, 1);
  std::string path = root_.PathOf(kFile, kYear);
  std::vector<uint8_t> image = testing::ReadFileBytes(path);
  // Offset 40 lies within the family record's data. XOR with the same mask is its own inverse,
  // which the end of the test uses to restore the byte.
  image[SectionOffset(image, 5) + 40] ^= 0x5A;
  ASSERT_TRUE(testing::WriteFileBytes(path, image));

  testing::ScopedMessageLog messages;
  CFamFile fam(kFile, kYear, 0, false);
  int err = 0;
  EXPECT_FALSE(fam.Load(kFile, kYear, true, &err));
  EXPECT_NE(err, 0);
  EXPECT_TRUE(fam.GetReadSecurityFail());
  // With no source to recover from, the user is told once. The message carries the same code as
  // err, and the file number as its text.
  ASSERT_EQ(messages.log().calls.size(), 1u);
  EXPECT_EQ(messages.log().calls[0].category, 3);
  EXPECT_EQ(messages.log().calls[0].code, err);
  EXPECT_EQ(messages.log().calls[0].text, "100");
  // Adding a member does not make the family fit for writing.
  auto m = NewMember(&fam, Client(kFile, 1, kFile, kYear));
  // Joining works in memory. The mark belongs to the load, so a family that now has a member is
  // still refused by the commit.
  ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
  m.release();
  int commitErr = 0;
  EXPECT_FALSE(fam.Commit(&commitErr));
  EXPECT_EQ(commitErr, kFamErrCommitRefused);
  EXPECT_EQ(testing::ReadFileBytes(path), image);

  // A later load that succeeds clears the block.
  image[SectionOffset(image, 5) + 40] ^= 0x5A;
  ASSERT_TRUE(testing::WriteFileBytes(path, image));
  // The same object is loaded again, forced; a mark that outlived a good load would block its
  // commits for good.
  ASSERT_TRUE(fam.Load(kFile, kYear, true, &err));
  EXPECT_FALSE(fam.GetReadSecurityFail());
  EXPECT_TRUE(fam.Commit(&commitErr));
}

TEST_F(FamilyFileTest, RetryAnswerReadsTheFileAgain) {
  MakeFamily(kFile, kYear, 1);
  std::string path = root_.PathOf(kFile, kYear);
  const std::vector<uint8_t> good = testing::ReadFileBytes(path);
  std::vector<uint8_t> bad = good;
  bad[SectionOffset(bad, 5) + 40] ^= 0x5A;
  ASSERT_TRUE(testing::WriteFileBytes(path, bad));

  // The user repairs the file and asks for another try.
  testing::ScopedMessageLog messages;
  // The file is repaired inside the callback, before the answer 1 is returned, so the reading that
  // follows the answer is the first to see good bytes. One message in all shows that this reading
  // succeeded.
  messages.log().answer = [&](const testing::MessageLog::Call&) {
    EXPECT_TRUE(testing::WriteFileBytes(path, good));
    return 1;
  };
  CFamFile fam(kFile, kYear, 0, false);
  int err = 0;
  ASSERT_TRUE(fam.Load(kFile, kYear, true, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(messages.log().calls.size(), 1u);
  EXPECT_FALSE(fam.GetReadSecurityFail());
  EXPECT_EQ(fam.GetMemberCount(true), 3u);
}

TEST_F(FamilyFileTest, FileHeldByAnotherProcessIsAskedAboutAndRetried) {
  MakeFamily(kFile, kYear, 1);
  std::string path = root_.PathOf(kFile, kYear);
  platform::FaultEnv& env = root_.env();
  CFamFile fam(kFile, kYear, 0, false);
  // Forgets waits made up to here, so the list checked below belongs to the load alone.
  env.ClearSleeps();
  platform::FaultRule held;
  held.op = platform::FaultOp::kOpen;
  held.error = platform::Err::kSharingViolation;
  held.path_contains = platform::BaseName(path);
  held.times = 3;  // one container operation's attempts
  env.AddRule(held);

  testing::ScopedMessageLog messages;
  // Answers 1 to category 0 alone. The container's own report, category 2, gets 0, so the retry is
  // the family file's decision and not the container's.
  messages.log().answer = [](const testing::MessageLog::Call& c) {
    return c.category == 0 ? 1 : 0;
  };
  int err = 0;
  ASSERT_TRUE(fam.Load(kFile, kYear, true, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(fam.GetMemberCount(true), 3u);
  // Each of the three failed attempts is followed by a wait of 500. The rule is then used up, so
  // the pass started by the answer finds the file free.
  EXPECT_EQ(env.sleeps(), (std::vector<uint32_t>{500, 500, 500}));
  ASSERT_EQ(messages.log().calls.size(), 2u);
  EXPECT_EQ(messages.log().calls[0].category, 2);  // the container's own report
  EXPECT_EQ(messages.log().calls[1].category, 0);
  EXPECT_EQ(messages.log().calls[1].code, FILE_ERR_OPEN);
  EXPECT_EQ(messages.log().calls[1].text, "100 (opening)");

  // Not retried: the family is marked, so that it is never written.
  env.AddRule(held);
  messages.log().answer = [](const testing::MessageLog::Call&) { return 0; };
  EXPECT_FALSE(fam.Load(kFile, kYear, true, &err));
  EXPECT_EQ(err, FILE_ERR_OPEN);
  EXPECT_TRUE(fam.GetReadSecurityFail());
}

// A family record that cannot be read because another process holds the file
// is not damaged: it is asked about, never rebuilt from the database.
TEST_F(FamilyFileTest, RecordOfAHeldFileIsNotRebuilt) {
  MakeFamily(kFile, kYear, 1);
  testing::FakeFamilySource source;
  source.database = true;
  // The database knows the head alone. If the load rebuilt the record from it, the family would
  // have one member instead of three.
  source.databaseFamily = testing::PlainFamily({Client(kFile, 1, kFile, kYear)}, kYear);
  testing::ScopedMessageLog messages;
  messages.log().answer = [](const testing::MessageLog::Call& c) {
    return c.category == 2 ? 1 : 0;
  };
  CFamFile fam(kFile, kYear, 0, false);
  platform::FaultRule held;
  held.op = platform::FaultOp::kOpen;
  held.error = platform::Err::kSharingViolation;
  held.path_contains = platform::BaseName(root_.PathOf(kFile, kYear));
  // The first open passes, and the second to the seventh fail: three attempts at the record in
  // each of two passes. The user is asked after that, once, and the answer 1 starts the reading
  // that succeeds.
  held.nth = 2;    // the container opens, then section 5 cannot be read
  held.times = 6;  // in both passes
  root_.env().AddRule(held);
  int err = 0;
  ASSERT_TRUE(fam.Load(kFile, kYear, true, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(source.databaseCalls, 0);
  EXPECT_EQ(fam.GetMemberCount(true), 3u);
  ASSERT_EQ(messages.log().calls.size(), 1u);
  EXPECT_EQ(messages.log().calls[0].category, 2);
  EXPECT_EQ(messages.log().calls[0].code, FILE_ERR_OPEN);
  EXPECT_EQ(messages.log().calls[0].text, "100 (opening)");
}

TEST_F(FamilyFileTest, LoadedFamilyIsNotReadAgainUnlessForced) {
  MakeFamily(kFile, kYear, 1);
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  // With the file gone, a load that returns true cannot have read it. The unforced loads must
  // therefore be served from the members in memory, and the forced one has to fail with code 4.
  ASSERT_TRUE(platform::Env::Default()->DeleteFile(root_.PathOf(kFile, kYear)).ok());
  int err = 0;
  EXPECT_TRUE(fam.Load(kFile, kYear, false, &err));
  EXPECT_TRUE(fam.Load(kFile + 1, kYear, false, &err)) << "a member's id names the family too";
  EXPECT_FALSE(fam.Load(kFile, kYear, true, &err));
  EXPECT_EQ(err, kFamErrMissing);
}

TEST_F(FamilyFileTest, WriteSectionKeepsCodeNinetyNineAndRetriesOnTheAnswer) {
  MakeFamily(kFile, kYear, 1);
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  const std::vector<uint8_t> data = RecordBytes(64, 3);
  int err = 0;
  ASSERT_TRUE(fam.WriteSection(1019, data.data(), 64, &err));
  // The code is set to 99 on entry and left there, so success is told by the return value and not
  // by a zero code.
  EXPECT_EQ(err, kFamErrWritePath);

  testing::ScopedMessageLog messages;
  platform::FaultRule held;
  held.op = platform::FaultOp::kOpen;
  held.error = platform::Err::kSharingViolation;
  held.path_contains = platform::BaseName(root_.PathOf(kFile, kYear));
  held.times = 3;
  root_.env().AddRule(held);
  // With a null err the failure is returned at once, without a message and so without a retry. The
  // three failures use up the rule, which is why it is added again below.
  EXPECT_FALSE(fam.WriteSection(1019, data.data(), 64, nullptr)) << "no retry without err";
  EXPECT_TRUE(messages.log().calls.empty());

  messages.log().answer = [](const testing::MessageLog::Call&) { return 1; };
  root_.env().AddRule(held);
  // The first operation uses up its three attempts, the message is answered with 1, and the second
  // operation goes through; the caller sees one successful call.
  ASSERT_TRUE(fam.WriteSection(1019, data.data(), 64, &err));
  ASSERT_EQ(messages.log().calls.size(), 1u);
  EXPECT_EQ(messages.log().calls[0].category, 4);
  EXPECT_EQ(messages.log().calls[0].code, FILE_ERR_OPEN);
  EXPECT_EQ(messages.log().calls[0].text, "100 (opening)");

  platform::FaultRule full;
  full.op = platform::FaultOp::kWrite;
  full.error = platform::Err::kDiskFull;
  full.path_contains = platform::BaseName(root_.PathOf(kFile, kYear));
  full.times = 3;  // every attempt at the data
  root_.env().AddRule(full);
  messages.log().calls.clear();
  // The answer 0 ends the attempts, so the container's code replaces the 99 and the call fails.
  messages.log().answer = [](const testing::MessageLog::Call&) { return 0; };
  std::vector<uint8_t> bigger = RecordBytes(200, 4);
  EXPECT_FALSE(fam.WriteSection(1019, bigger.data(), 200, &err));
  EXPECT_NE(err, kFamErrWritePath);
  ASSERT_EQ(messages.log().calls.size(), 1u);
  EXPECT_EQ(messages.log().calls[0].text, "100)");
}

// Gathers log lines in a static list, because the context takes a plain function pointer that
// cannot carry a test's own object. The list outlives a test, so a user clears it before counting
// lines. The level is put in front of the text, which lets a check cover both in one string.
struct LogLines {
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void Callback(int, int level, const char* text) {
    lines().push_back(std::to_string(level) + " " + text);
  }
};

TEST_F(FamilyFileTest, WritesAreCheckedAgainstTheWatchedSections) {
  MakeFamily(kFile, kYear, 1);
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  LogLines::lines().clear();
  // Setting the log callback turns on the checks of the watched sections around each write.
  Ctx().logCallback = &LogLines::Callback;

  // A write that damages the head's yearly record (watched) is reported.
  const std::vector<uint8_t> garbage(300, 0x41);
  int err = 0;
  // The write itself succeeds: damage found by the check is logged and does not change the result.
  ASSERT_TRUE(fam.WriteSection(1013, garbage.data(), 300, &err));
  std::vector<std::string> lines = LogLines::lines();
  // '-' labels the check before a write and '+' the one after it. The sections were still good
  // beforehand, so there is a '+' line but no '-' line, and the report at level 2 follows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("+Wr S=1013 L=300"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "2 !!!! CORRUPTION CAUSED BY WRITE SECTION 1013 len 300");

  // Once damaged, further writes are checked (and labelled) but not blamed.
  LogLines::lines().clear();
  // Section 1013 is still damaged from the write above, so this append to another section finds
  // the damage before and after itself. That gives two labelled lines and no report, since the
  // append did not cause it.
  ASSERT_TRUE(fam.AppendToSection(2000, "abcde", 5, &err));
  lines = LogLines::lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("-Ap S=2000 L=5"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("+Ap S=2000 L=5"), std::string::npos) << lines[1];
  Ctx().logCallback = nullptr;
}

TEST_F(FamilyFileTest, CommitRepairsTheRoles) {
  // Member types before the commit and after it, in the order the members join. In the last case
  // the types stay as they are, two heads included, because the place of the spouse is taken.
  struct Case {
    std::vector<unsigned> types;
    std::vector<unsigned> after;
  } cases[] = {
      {{2, 3}, {1, 3}},        // the spouse becomes the head
      {{3, 4}, {1, 4}},        // without spouse the first member does
      {{1, 1, 3}, {1, 2, 3}},  // of two heads the second becomes the spouse
      {{1, 1, 2}, {1, 1, 2}},  // unless there is a spouse
  };
  int32_t file = 300;
  for (const Case& c : cases) {
    CFamFile fam(file, kYear, 0, true);
    for (size_t i = 0; i < c.types.size(); ++i) {
      auto m = NewMember(&fam, Client(file + static_cast<int32_t>(i), c.types[i], file, kYear));
      ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
      m.release();
    }
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err));
    // The roles are read through another object, so they are the ones stored in the file and not
    // just those corrected in memory.
    CFamFile loaded(file, kYear, 0, false);
    ASSERT_TRUE(loaded.InitializeFromFile(false));
    for (size_t i = 0; i < c.types.size(); ++i) {
      CFamMem* m = loaded.GetMemberById(file + static_cast<int32_t>(i));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->GetClientType(), c.after[i]) << file << " member " << i;
    }
    // Steps of ten give each case a file of its own and client ids that do not overlap.
    file += 10;
  }
}

TEST_F(FamilyFileTest, MemberNumbers) {
  CFamFile fam(kFile, kYear, 0, true);
  EXPECT_EQ(fam.GetUnusedMemberNumberForNewMember(), 1);
  // Number 0 stands for no number yet, so the member gets the lowest free one.
  auto a = NewMember(&fam, Client(1, 1, 1, kYear), 0);
  ASSERT_TRUE(fam.AddMemberAndTakeOwnership(a.get()));
  EXPECT_EQ(a.release()->GetMemberNumber(), 1);
  // A number that is free is kept, even though it leaves a gap: 1 and 3 are now taken, and the
  // next free one is 2.
  auto b = NewMember(&fam, Client(2, 3, 1, kYear), 3);
  ASSERT_TRUE(fam.AddMemberAndTakeOwnership(b.get()));
  EXPECT_EQ(b.release()->GetMemberNumber(), 3);
  EXPECT_EQ(fam.GetUnusedMemberNumberForNewMember(), 2);
  // The number 3 is already carried by client 2, so the newcomer moves to 2. The member that was
  // there first keeps its number, and with it its sections.
  auto clash = NewMember(&fam, Client(3, 3, 1, kYear), 3);
  ASSERT_TRUE(fam.AddMemberAndTakeOwnership(clash.get()));
  EXPECT_EQ(clash.release()->GetMemberNumber(), 2);
  // Refused for its client id, although number 9 is free. The family does not take it over, so it
  // is not released here. Numbers 1 to 3 stay taken and 4 comes next.
  auto dup = NewMember(&fam, Client(2, 3, 1, kYear), 9);
  EXPECT_FALSE(fam.AddMemberAndTakeOwnership(dup.get()));
  EXPECT_EQ(fam.GetUnusedMemberNumberForNewMember(), 4);

  // A copy joins under a free number when its own is taken.
  auto source = NewMember(&fam, Client(5, 4, 1, kYear), 1);
  // The family makes a member of its own from the source, and the unique_ptr goes on owning the
  // original. Number 1 is the head's, so the copy gets 4.
  ASSERT_TRUE(fam.AddMemberNoTakeOwnership(source.get()));
  EXPECT_EQ(fam.GetMemberById(5)->GetMemberNumber(), 4);
  EXPECT_EQ(fam.GetMemberCount(true), 4u);
  // Members made by the family's factory belong to it.
  auto* made = static_cast<CFamMemAllData*>(fam.GetMemberById(5));
  EXPECT_EQ(made->GetParentFamFile(), &fam);
}

// A stored record whose first member is numbered and a later one is not: the
// later one gets a free number, so the record it is written to is read the
// same way again and nobody takes another member's sections.
TEST_F(FamilyFileTest, UnnumberedMemberBehindANumberedOneGetsAFreeNumber) {
  MakeFamily(kFile, kYear, 1);
  std::string path = root_.PathOf(kFile, kYear);
  {
    CFamFile fam(kFile, kYear, 0, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    std::vector<uint8_t> plain = FamilyRecord(fam);
    // Members in record order: head (1), dependant (3), spouse (2 -> 0).
    std::memset(plain.data() + famrec::kMembersOffset + 2 * CFamMem::kSerializeLength, 0, 4);
    ASSERT_TRUE(testing::StoreFamilyRecord(path, kYear, plain));
  }
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  EXPECT_EQ(fam.GetMemberById(kFile)->GetMemberNumber(), 1);
  EXPECT_EQ(fam.GetMemberById(kFile + 2)->GetMemberNumber(), 3);
  // Numbers 1 and 3 are taken, so the lowest free one is 2, the number the spouse had before. Its
  // sections are therefore found again, as the reloaded records below confirm.
  EXPECT_EQ(fam.GetMemberById(kFile + 1)->GetMemberNumber(), 2);
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err));
  CFamFile again(kFile, kYear, 0, false);
  ASSERT_TRUE(again.InitializeFromFile(false));
  EXPECT_EQ(RecordOf(again, kFile + 1, 22), RecordBytes(451, 2));
  EXPECT_EQ(RecordOf(again, kFile + 2, 22), RecordBytes(501, 3));
}

// Members left out of callers' walks are committed with the family, and a new
// member never takes a number whose sections the file still holds.
TEST_F(FamilyFileTest, InactiveMembersStayAndNewMembersAvoidNumbersWithSections) {
  {
    CFamFile fam(kFile, kYear, 0, true);
    // Walks over this family now pass over the inactive spouse. The commit has to write that
    // member regardless, or its record would be lost from the file.
    fam.SetIncludeInactiveInGet(false);
    const KvDbRec_t clients[] = {Client(kFile, 1, kFile, kYear),
                                 Client(kFile + 1, 2, kFile, kYear, /*active=*/false)};
    for (const KvDbRec_t& c : clients) {
      auto m = NewMember(&fam, c);
      // The client id is the seed, so the two records have the same length but different bytes.
      ASSERT_TRUE(m->GetRec(22, 0)->Set(RecordBytes(300, c.clientId).data(), 300, true));
      ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
      m.release();
    }
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err)) << err;
  }
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  ASSERT_EQ(fam.GetMemberCount(true), 2u);
  EXPECT_EQ(RecordOf(fam, kFile + 1, 22), RecordBytes(300, kFile + 1));
  fam.SetIncludeInactiveInGet(false);
  auto added = NewMember(&fam, Client(kFile + 2, 3, kFile, kYear));
  ASSERT_TRUE(fam.AddMemberAndTakeOwnership(added.get()));
  // The spouse is hidden from walks but still carries number 2, so the newcomer gets 3. It is not
  // committed, which leaves 3 without sections in the file.
  EXPECT_EQ(added.release()->GetMemberNumber(), 3);

  // A file whose family record lost member 2 keeps that member's sections.
  std::string path = root_.PathOf(kFile, kYear);
  auto headOnly = testing::PlainFamily({Client(kFile, 1, kFile, kYear)}, kYear);
  // Replaces the family record alone: the file now lists the head, while the sections formed from
  // number 2 still hold the spouse's data.
  ASSERT_TRUE(testing::StoreFamilyRecord(path, kYear, FamilyRecord(*headOnly)));
  CFamFile damaged(kFile, kYear, 0, false);
  ASSERT_TRUE(damaged.InitializeFromFile(false));
  EXPECT_EQ(damaged.GetUnusedMemberNumberForNewMember(), 3);
  auto newcomer = NewMember(&damaged, Client(kFile + 5, 3, kFile, kYear));
  ASSERT_TRUE(damaged.AddMemberAndTakeOwnership(newcomer.get()));
  EXPECT_EQ(newcomer.release()->GetMemberNumber(), 3);
  // Under number 2 the newcomer would have read the former spouse's 300 bytes as its own. Under 3
  // it finds no record.
  EXPECT_TRUE(RecordOf(damaged, kFile + 5, 22).empty());
}

// Sections exist for members 1..29: a 30th member cannot join, and a member
// carrying any other number makes the commit fail before anything is written.
TEST_F(FamilyFileTest, MembersAreNumberedOneToTwentyNine) {
  CFamFile fam(kFile, kYear, 0, true);
  // Fills the family to its limit. The first member is the head and the others are dependants,
  // numbered 1 to 29 as they join.
  for (int i = 0; i < kMaxMemberNumber; ++i) {
    auto m = NewMember(&fam, Client(kFile + i, i == 0 ? 1 : 3, kFile, kYear));
    ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
    EXPECT_EQ(m.release()->GetMemberNumber(), i + 1);
  }
  EXPECT_EQ(fam.GetUnusedMemberNumberForNewMember(), 0);
  auto extra = NewMember(&fam, Client(kFile + 40, 3, kFile, kYear));
  // Three ways into the family are tried in turn: handing over a member, copying a full member,
  // and copying a plain one. The cast in the third picks the base class overload. With no number
  // left they all refuse.
  EXPECT_FALSE(fam.AddMemberAndTakeOwnership(extra.get()));
  EXPECT_FALSE(fam.AddMemberNoTakeOwnership(extra.get()));
  auto plain = std::make_unique<CFamMem>(extra.get());
  EXPECT_FALSE(fam.AddMemberNoTakeOwnership(static_cast<CFamMem*>(plain.get())));
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err)) << err;

  std::string path = root_.PathOf(kFile, kYear);
  std::vector<uint8_t> before = testing::ReadFileBytes(path);
  CFamMemAllData* last = static_cast<CFamMemAllData*>(fam.GetMemberById(kFile + 28));
  // Gives the commit a changed record to write, so that the unchanged file at the end is due to
  // the refusal and not to a lack of work.
  ASSERT_TRUE(last->GetRec(22, 0)->Set(RecordBytes(100, 1).data(), 100, true));
  // Tries the first number above the range, one far beyond it, and zero. SetMemberNumber takes
  // them without complaint, so the commit is where they are caught.
  for (int number : {30, 99, 0}) {
    last->SetMemberNumber(number);
    EXPECT_FALSE(fam.Commit(&err));
    EXPECT_EQ(err, kFamErrNoMemberNumber);
  }
  EXPECT_EQ(testing::ReadFileBytes(path), before);
}

// With a log callback the watched sections are read after every write, which
// leaves the container's code at "no such section"; a failed write still
// reports its own code. A family record that is not written stops the commit
// before any member section: the records stay dirty and a later commit writes
// them all.
TEST_F(FamilyFileTest, FailedWritesReportTheirOwnCodeAndStopTheCommit) {
  Ctx().logCallback = &LogLines::Callback;
  platform::FaultRule full;
  full.op = platform::FaultOp::kWrite;
  full.error = platform::Err::kDiskFull;
  full.path_contains = platform::BaseName(root_.PathOf(kFile, kYear));
  // The rule does not run out, so retries cannot get past it; it holds until ClearRules.
  full.times = platform::FaultRule::kForever;

  // The version stamp of a new file.
  {
    CFamFile fam(kFile + 1, kYear, 0, true);
    auto m = NewMember(&fam, Client(kFile + 1, 1, kFile + 1, kYear));
    ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
    m.release();
    platform::FaultRule stampFull = full;
    stampFull.path_contains = platform::BaseName(root_.PathOf(kFile + 1, kYear));
    // The rule is added after the file has been created, so the first write it meets is the
    // version stamp's. The code must be the write's own, although the check that follows leaves
    // another one in the container.
    root_.env().AddRule(stampFull);
    int err = 0;
    EXPECT_FALSE(fam.Commit(&err));
    EXPECT_EQ(err, FILE_ERR_WRITE);
    root_.env().ClearRules();
  }

  MakeFamily(kFile, kYear, 1);
  std::string path = root_.PathOf(kFile, kYear);
  std::vector<uint8_t> before = testing::ReadFileBytes(path);
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  CFamMemAllData* head = static_cast<CFamMemAllData*>(fam.GetMemberById(kFile));
  // One changed record and one new member wait for the commit, so the later success has to prove
  // both an update and a first write.
  ASSERT_TRUE(head->GetRec(22, 0)->Set(RecordBytes(777, 9).data(), 777, true));
  auto added = NewMember(&fam, Client(kFile + 7, 3, kFile, kYear));
  ASSERT_TRUE(added->GetRec(2, 0)->Set(RecordBytes(60, 7).data(), 60, true));
  ASSERT_TRUE(fam.AddMemberAndTakeOwnership(added.get()));
  added.release();

  root_.env().AddRule(full);
  int err = 0;
  EXPECT_FALSE(fam.Commit(&err));
  EXPECT_EQ(err, FILE_ERR_WRITE);
  EXPECT_FALSE(fam.AppendToSection(1019, "abc", 3, &err));
  EXPECT_EQ(err, FILE_ERR_WRITE);
  root_.env().ClearRules();
  // The family record is written ahead of the members' sections. Since it failed, nothing after it
  // was tried, and the file is as it was.
  EXPECT_EQ(testing::ReadFileBytes(path), before);
  EXPECT_TRUE(head->IsDirty());

  // The same object commits again without any change in between. This works because the records
  // were left dirty; had the failed commit cleared them, the new data would be missing from the
  // file.
  ASSERT_TRUE(fam.Commit(&err)) << err;
  Ctx().logCallback = nullptr;
  CFamFile again(kFile, kYear, 0, false);
  ASSERT_TRUE(again.InitializeFromFile(false));
  EXPECT_EQ(RecordOf(again, kFile, 22), RecordBytes(777, 9));
  EXPECT_EQ(RecordOf(again, kFile + 7, 2), RecordBytes(60, 7));
}

// Two objects on one family file: a commit goes through only over the members
// it read, so a member another writer committed is never dropped nor its
// sections handed to a member of this object.
TEST_F(FamilyFileTest, CommitOverMembersItDidNotReadIsRefused) {
  MakeFamily(kFile, kYear, 1);
  std::string path = root_.PathOf(kFile, kYear);
  CFamFile a(kFile, kYear, 0, false), b(kFile, kYear, 0, false);
  ASSERT_TRUE(a.InitializeFromFile(false));
  ASSERT_TRUE(b.InitializeFromFile(false));
  EXPECT_FALSE(a.FileChangedSinceRead());
  EXPECT_FALSE(a.MembersDifferFromRead());

  // A record change alone, then a new member over it: both land.
  CFamMemAllData* spouse = static_cast<CFamMemAllData*>(b.GetMemberById(kFile + 1));
  // The spouse's record changes but the list of members does not. That is why the other object may
  // still commit: the file counts as changed since it was read, yet its members are the ones that
  // object knows.
  ASSERT_TRUE(spouse->GetRec(22, 0)->Set(RecordBytes(222, 5).data(), 222, true));
  int err = 0;
  ASSERT_TRUE(b.Commit(&err)) << err;
  EXPECT_TRUE(a.FileChangedSinceRead());
  auto added = NewMember(&a, Client(kFile + 3, 3, kFile, kYear));
  ASSERT_TRUE(added->GetRec(22, 0)->Set(RecordBytes(333, 6).data(), 333, true));
  ASSERT_TRUE(a.AddMemberAndTakeOwnership(added.get()));
  // Numbers 1 to 3 are taken by the members read, so the fourth member gets 4.
  EXPECT_EQ(added.release()->GetMemberNumber(), 4);
  EXPECT_TRUE(a.MembersDifferFromRead());
  ASSERT_TRUE(a.Commit(&err)) << err;
  // A successful commit makes the written members the new basis of comparison, so the added member
  // no longer counts as a difference.
  EXPECT_FALSE(a.MembersDifferFromRead());

  // The other object still holds the three members it read: whatever it
  // changes, its commit would drop the fourth.
  std::vector<uint8_t> before = testing::ReadFileBytes(path);
  auto late = NewMember(&b, Client(kFile + 4, 3, kFile, kYear));
  ASSERT_TRUE(late->GetRec(22, 0)->Set(RecordBytes(444, 7).data(), 444, true));
  ASSERT_TRUE(b.AddMemberAndTakeOwnership(late.get()));
  EXPECT_EQ(late.release()->GetMemberNumber(), 5) << "member 4's sections are in the file";
  // The file lists four members and this object read three. Writing its list would drop member 4,
  // so the commit stops with code 997 and the bytes stay the same.
  EXPECT_FALSE(b.Commit(&err));
  EXPECT_EQ(err, kFamErrChangedElsewhere);
  EXPECT_EQ(testing::ReadFileBytes(path), before);
  // Nor does an object that never read the file write over its family.
  CFamFile blind(kFile, kYear, 0, false);
  auto stranger = NewMember(&blind, Client(kFile + 9, 1, kFile, kYear));
  ASSERT_TRUE(blind.AddMemberAndTakeOwnership(stranger.get()));
  stranger.release();
  EXPECT_FALSE(blind.Commit(&err));
  EXPECT_EQ(err, kFamErrChangedElsewhere);
  EXPECT_EQ(testing::ReadFileBytes(path), before);

  // The final state holds the first writer's changed record and the second writer's new member;
  // the refused fifth member is absent.
  CFamFile c(kFile, kYear, 0, false);
  ASSERT_TRUE(c.InitializeFromFile(false));
  EXPECT_EQ(c.GetMemberCount(true), 4u);
  EXPECT_EQ(RecordOf(c, kFile + 1, 22), RecordBytes(222, 5));
  EXPECT_EQ(RecordOf(c, kFile + 3, 22), RecordBytes(333, 6));
}

TEST_F(FamilyFileTest, CopyFromKeepsTheFileAttached) {
  CFamFile fam(kFile, kYear, 0, true);
  auto plain = testing::PlainFamily(
      {Client(kFile, 1, kFile, kYear), Client(kFile + 1, 3, kFile, kYear)}, kYear);
  // Takes over the members of a family that has no file. The container must stay attached, or the
  // commit below would end with code 995.
  ASSERT_TRUE(fam.CopyFrom(plain.get()));
  ASSERT_NE(fam.GetKVFile(), nullptr);
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err));
  CFamFile loaded(kFile, kYear, 0, false);
  ASSERT_TRUE(loaded.InitializeFromFile(false));
  EXPECT_EQ(FamilyRecord(loaded), FamilyRecord(*plain));
}

// What another writer commits right after a commit's last write still shows
// as a change since this object read the file: the counter this object keeps
// is the one its own last write left.
TEST_F(FamilyFileTest, AChangeRightAfterACommitsLastWriteStillShows) {
  CSumFileMgr manager;
  ASSERT_TRUE(manager.Init(root_.path().c_str(), 1, kYear));
  g_pCSumFileMgr = &manager;
  MakeFamily(kFile, kYear, 1);
  CFamFile a(kFile, kYear, 0, false);
  ASSERT_TRUE(a.InitializeFromFile(false));
  ASSERT_TRUE(static_cast<CFamMemAllData*>(a.GetMemberById(kFile))
                  ->GetRec(22, 0)
                  ->Set(RecordBytes(300, 4).data(), 300, true));
  // The head's record is the commit's last write to the family file; its
  // summary record is written next, and the other writer commits then.
  bool done = false;
  bool otherCommitted = false;
  // The hook runs on calls into the file environment and waits for the first one that names the
  // summary file. The flag is set before the other family is loaded, because that family's commit
  // reaches the summary file too and would enter the hook again.
  root_.env().SetCallHook([&](platform::FaultOp, const std::string& path) {
    if (done || path.find("KVSUM") == std::string::npos) return;
    done = true;
    CFamFile b(kFile, kYear, 0, false);
    if (!b.InitializeFromFile(false)) return;
    auto* spouse = static_cast<CFamMemAllData*>(b.GetMemberById(kFile + 1));
    int err = 0;
    otherCommitted = spouse != nullptr &&
                     spouse->GetRec(22, 0)->Set(RecordBytes(222, 5).data(), 222, true) &&
                     b.Commit(&err);
  });
  int err = 0;
  const bool ok = a.Commit(&err);
  // The hook and the manager pointer refer to locals of this test. They are removed before the
  // assertions, since a failing assertion returns at once and would leave both pointing at dead
  // objects.
  root_.env().SetCallHook(nullptr);
  g_pCSumFileMgr = nullptr;
  ASSERT_TRUE(ok) << err;
  ASSERT_TRUE(otherCommitted);
  // Had the commit taken the counter at its end, after the summary records, the other writer's
  // change would be counted as its own and go unnoticed.
  EXPECT_TRUE(a.FileChangedSinceRead());
  // Its own commit alone is no change.
  ASSERT_TRUE(a.InitializeFromFile(false));
  ASSERT_TRUE(a.Commit(&err)) << err;
  EXPECT_FALSE(a.FileChangedSinceRead());
}

TEST_F(FamilyFileTest, CommitWithoutFileReportsNoContainer) {
  // With no path to build, the constructor leaves the container null even though creation was
  // asked for. The operations below have to cope with that.
  Ctx().taxType = 9;  // no family file path
  CFamFile fam(kFile, kYear, 0, true);
  EXPECT_EQ(fam.GetKVFile(), nullptr);
  int err = 0;
  EXPECT_FALSE(fam.Commit(&err));
  EXPECT_EQ(err, kFamErrNoContainer);
  // Starts at a nonzero value to show that a failed read sets the length to 0 and does not leave
  // the caller's value in place.
  unsigned length = 5;
  EXPECT_FALSE(fam.ReadSection(5, nullptr, 0, &length, &err));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(fam.WriteSection(5, "x", 1, &err));
  EXPECT_EQ(fam.GetSectionLength(5), 0u);
}

TEST_F(FamilyFileTest, CommitWritesTheSummaryRecordsOfTheYear) {
  CSumFileMgr manager;
  ASSERT_TRUE(manager.Init(root_.path().c_str(), 1, kYear));
  g_pCSumFileMgr = &manager;
  // The summary records are written by this commit, through the global manager; once it has
  // returned, the pointer is cleared, before an assertion can end the test.
  MakeFamily(kFile, kYear, 1);
  g_pCSumFileMgr = nullptr;
  std::vector<uint8_t> image = testing::ReadFileBytes(SumFilePath(root_.path().c_str(), 1, kYear));
  for (int32_t id = kFile; id < kFile + 3; ++id) {
    // A client's slot lies at its id times the slot size, so client 100 starts 100 slots into the
    // file. The size is checked before the slot is decoded.
    size_t at = static_cast<size_t>(id) * kSumSlotSize;
    ASSERT_LE(at + kSumSlotSize, image.size());
    CSumRec rec;
    int err = 0;
    ASSERT_TRUE(DecodeSumSlot(image.data() + at, kSumSlotSize, &rec, &err)) << id << " " << err;
    EXPECT_EQ(rec.GetSumRec()->clientId, id);
    EXPECT_EQ(rec.GetSumRec()->seqNum, static_cast<uint32_t>(id));
  }
}

// A member whose summary record cannot be rebuilt (its permanent record is
// too short) keeps the one it had, in the family record and in the summary
// file, while its records are written.
TEST_F(FamilyFileTest, CommitStoresNoSummaryRecordItCouldNotBuild) {
  CSumFileMgr manager;
  ASSERT_TRUE(manager.Init(root_.path().c_str(), 1, kYear));
  g_pCSumFileMgr = &manager;
  MakeFamily(kFile, kYear, 1);
  const std::string sum_path = SumFilePath(root_.path().c_str(), 1, kYear);
  const std::vector<uint8_t> before = testing::ReadFileBytes(sum_path);
  {
    CFamFile fam(kFile, kYear, 0, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    auto* head = static_cast<CFamMemAllData*>(fam.GetMemberById(kFile));
    // Two records are changed together: the permanent one, too short to build a summary from, and
    // a yearly one that must be stored all the same.
    ASSERT_TRUE(head->GetPermRec()->Set(RecordBytes(100, 3).data(), 100, true));
    ASSERT_TRUE(head->GetRec(22, 0)->Set(RecordBytes(300, 4).data(), 300, true));
    int err = 0;
    // The result is left open here. What counts is the content of the two files afterwards.
    fam.Commit(&err);
  }
  g_pCSumFileMgr = nullptr;
  const std::vector<uint8_t> after = testing::ReadFileBytes(sum_path);
  const size_t at = static_cast<size_t>(kFile) * kSumSlotSize;
  ASSERT_LE(at + kSumSlotSize, after.size());
  // Compares the head's slot as raw bytes, so even a rebuilt record with equal fields but other
  // bytes would show.
  EXPECT_TRUE(
      std::equal(before.begin() + at, before.begin() + at + kSumSlotSize, after.begin() + at));
  CFamFile reread(kFile, kYear, 0, false);
  ASSERT_TRUE(reread.InitializeFromFile(false));
  EXPECT_EQ(RecordOf(reread, kFile, 22), RecordBytes(300, 4));
  char name[61] = {};
  reread.GetMemberById(kFile)->GetName(name, sizeof name);
  EXPECT_EQ(std::string(name, 6), "Name10") << "the family record keeps the summary's names";
}

TEST_F(FamilyFileTest, DropLocalDataCommitsFirstWhenAsked) {
  MakeFamily(kFile, kYear, 1);
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  auto* head = static_cast<CFamMemAllData*>(fam.GetMemberById(kFile));
  std::vector<uint8_t> changed = RecordBytes(123, 9);
  ASSERT_TRUE(head->GetRec(22, 0)->Set(changed.data(), 123, true));
  ASSERT_TRUE(fam.DropLocalData(false));
  // Without a commit the change is given up, and the next reading brings the file's record: 401
  // bytes of seed 1.
  EXPECT_EQ(RecordOf(fam, kFile, 22), RecordBytes(401, 1)) << "dropped";
  ASSERT_TRUE(head->GetRec(22, 0)->Set(changed.data(), 123, true));
  ASSERT_TRUE(fam.DropLocalData(true));
  // After a commit the same reading brings the 123 changed bytes, which shows that they reached
  // the file before the memory was dropped.
  EXPECT_EQ(RecordOf(fam, kFile, 22), changed);
}

// A keyword entry of a yearly record: keyword, text, zero byte.
void PutEntry(std::vector<uint8_t>* area, int16_t keyword, const char* text) {
  area->push_back(static_cast<uint8_t>(keyword & 0xFF));
  area->push_back(static_cast<uint8_t>((keyword >> 8) & 0xFF));
  area->insert(area->end(), text, text + std::strlen(text) + 1);
}

TEST_F(FamilyFileTest, ConvertT2PermMovesPermanentDataIntoThePermanentRecord) {
  root_.Use(2, kYear);
  {
    CFamFile fam(kFile, kYear, 0, true);
    auto m = NewMember(&fam, Client(kFile, 1, kFile, kYear));
    // The entries start behind 20 leading bytes. The one to be moved stands between two that stay,
    // so removing it has to close the gap without touching its neighbours.
    std::vector<uint8_t> yearly(20, 0);
    PutEntry(&yearly, 500, "keep");
    PutEntry(&yearly, 135, "perm");
    PutEntry(&yearly, 600, "also");
    ASSERT_TRUE(m->GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true));
    ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
    m.release();
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err));
  }
  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  ASSERT_TRUE(fam.ConvertT2Perm());

  // ConvertT2Perm commits by itself, so another object can check the result from the file.
  CFamFile loaded(kFile, kYear, 0, false);
  ASSERT_TRUE(loaded.InitializeFromFile(false));
  // What remains is 20 + 7 + 7 = 34 bytes, the two kept entries in their old order.
  std::vector<uint8_t> expected(20, 0);
  PutEntry(&expected, 500, "keep");
  PutEntry(&expected, 600, "also");
  EXPECT_EQ(RecordOf(loaded, kFile, 22), expected);
  std::vector<uint8_t> perm(16150);
  unsigned length = 0;
  auto* head = static_cast<CFamMemAllData*>(loaded.GetMemberById(kFile));
  ASSERT_TRUE(head->GetPermRec()->Get(perm.data(), 16150, &length));
  ASSERT_GT(length, 150u);
  EXPECT_EQ(perm[93], 3);
  std::vector<uint8_t> moved;
  PutEntry(&moved, 135, "perm");
  // The moved entries start at byte 150 of the permanent record and run to its end. With one entry
  // of 7 bytes the record is 157 bytes long.
  EXPECT_EQ(std::vector<uint8_t>(perm.begin() + 150, perm.begin() + length), moved);
}

// A corporation family whose permanent data still lies in its yearly record is
// read again once; reading the same bytes again gives the same family, which
// is kept rather than emptied.
TEST_F(FamilyFileTest, IncompleteCorporationFamilyIsKeptWhenNothingBetterComes) {
  root_.Use(2, kYear);
  {
    CFamFile fam(kFile, kYear, 0, true);
    // The member joins without any record of its own, so the family has no permanent data and
    // counts as incomplete when it is loaded.
    auto m = NewMember(&fam, Client(kFile, 1, kFile, kYear));
    ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
    m.release();
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err));
  }
  CFamFile fam(kFile, kYear, 0, false);
  int err = 0;
  // Creation is allowed but the file exists, so the code is 0 and not 4. The second reading yields
  // the same single member, and the load must end with it rather than with an empty family.
  ASSERT_TRUE(fam.LoadWithCreate(kFile, kYear, true, true, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(fam.GetMemberCount(true), 1u);
}

}  // namespace
}  // namespace kvw
