// The flat interface's frame: initialisation and close, family handles, and
// records read and written through them, checked on real family files that
// another process reads back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
#include "family/kv_file.h"
#include "flatapi/flat_testing.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "platform/path.h"
#include "summary/sum_file.h"
#include "testing/child_process.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::FlatRoot;
using testing::kDep1;
using testing::kHead;
using testing::MakeInit;

constexpr int kYear = 2020;

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same bytes on every run
  // and a failure can be repeated.
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// A failed read returns the single byte 0xEE, so it cannot be mistaken for an empty record.
std::vector<uint8_t> GetRecBytes(CFamFile* h, int32_t member, int type, int plan,
                                 unsigned size = 600000) {
  std::vector<uint8_t> buf(size + 1);  // never null, also for size 0
  // Starts at a value no caller expects, so a read that leaves the length unset shows up in the
  // comparison.
  unsigned length = 7;
  int err = 0;
  if (KVFlat_GetRec(h, member, type, plan, buf.data(), size, &length, &err) != 1) return {0xEE};
  buf.resize(length);
  return buf;
}

// --- initialisation

class FlatInitTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, and before root_ is destroyed, so no manager
  // outlives its folder or reaches the next test.
  ~FlatInitTest() override { KVFlat_Close(); }
  testing::FamilyRoot root_{1, kYear};
};

TEST_F(FlatInitTest, StoresTheRootTypeAndYearAndStopsAtTheFirstFailure) {
  // One trailing backslash goes; a root of one backslash stays as it is.
  const std::string withBackslash = root_.path() + "\\";
  FlatInit_t init = MakeInit(withBackslash, 2, kYear);
  EXPECT_EQ(KVFlat_Init(&init), 1);
  EXPECT_EQ(Ctx().dataRoot, root_.path());
  EXPECT_EQ(Ctx().taxType, 2);
  // Each case needs a close before it: KVFlat_Init keeps managers that exist, which would still
  // belong to the previous root and tax type.
  KVFlat_Close();
  init = MakeInit("\\", 1, kYear);
  KVFlat_Init(&init);  // whether the folder exists is the host's
  EXPECT_STREQ(Ctx().dataRoot, "\\");
  KVFlat_Close();
  init = MakeInit(root_.path(), 0, kYear);
  EXPECT_EQ(KVFlat_Init(&init), 1);
  EXPECT_EQ(Ctx().taxType, 1);
  KVFlat_Close();
  // Stored before the year stops it.
  init = MakeInit("C:\\root0", 3, 0);
  EXPECT_EQ(KVFlat_Init(&init), 0);
  EXPECT_STREQ(Ctx().dataRoot, "C:\\root0");
  EXPECT_EQ(Ctx().taxType, 3);
  // Still null, which shows that the zero year stopped the call before any manager was made.
  EXPECT_EQ(g_pCSumFileMgr, nullptr);
  EXPECT_EQ(KVFlat_Init(nullptr), 0);
  FlatInit_t noRoot = MakeInit("x", 1, kYear);
  noRoot.rootPath = nullptr;
  EXPECT_EQ(KVFlat_Init(&noRoot), 0);
  std::string longRoot(256, 'r');
  FlatInit_t tooLong = MakeInit(longRoot, 1, kYear);
  // A marker: it survives only if the length is refused before the stored root is cleared.
  std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "kept");
  EXPECT_EQ(KVFlat_Init(&tooLong), 0);
  EXPECT_STREQ(Ctx().dataRoot, "kept");
}

TEST_F(FlatInitTest, CreatesTheManagersAndTheScramblerAndCloseDeletesThem) {
  FlatInit_t init = MakeInit(root_.path(), 1, kYear);
  init.versionValue = 0x01020304;
  init.versionData = "STAMP";
  init.versionLen = 5;
  ASSERT_EQ(KVFlat_Init(&init), 1);
  ASSERT_NE(g_pCSumFileMgr, nullptr);
  ASSERT_NE(g_pCEncrypt, nullptr);
  // Comparing checksums proves that the key given in the record was taken over, without reading
  // the key back.
  EXPECT_EQ(g_pCEncrypt->Checksum(),
            KeyChecksum(reinterpret_cast<const unsigned char*>("flat-key"), 8));
  EXPECT_EQ(Ctx().versionStamp.length, 5u);
  EXPECT_EQ(Ctx().versionStamp.value, 0x01020304);
  EXPECT_EQ(std::memcmp(Ctx().versionStamp.data, "STAMP", 5), 0);
  EXPECT_TRUE(Ctx().statusOption1 && Ctx().statusOption2);
  // A second initialisation keeps the managers that exist.
  CSumFileMgr* sums = g_pCSumFileMgr;
  Encrypt* scrambler = g_pCEncrypt;
  // Year and key both differ from the first call. The managers and the scrambler must stay, while
  // the context takes the new year, as the last line of the test checks.
  FlatInit_t other = MakeInit(root_.path(), 1, kYear + 1, "other");
  EXPECT_EQ(KVFlat_Init(&other), 1);
  EXPECT_EQ(g_pCSumFileMgr, sums);
  EXPECT_EQ(g_pCEncrypt, scrambler);
  ASSERT_NE(g_pCFamFileMgr, nullptr);
  EXPECT_EQ(g_pCFamFileMgr->GetTaxYear(), kYear);
  EXPECT_EQ(KVFlat_Close(), 1);
  EXPECT_EQ(g_pCSumFileMgr, nullptr);
  EXPECT_EQ(g_pCFamFileMgr, nullptr);
  EXPECT_EQ(g_pCEncrypt, nullptr);
  EXPECT_EQ(g_pCKvDb, nullptr);
  EXPECT_STREQ(Ctx().dataRoot, root_.path().c_str());  // the context stays
  EXPECT_EQ(Ctx().taxYear, kYear + 1);
}

TEST_F(FlatInitTest, RefusesAKeyThatCannotScrambleAndALongVersionStamp) {
  // The null key is refused at the scrambler step; the managers come earlier in the sequence and
  // already exist by then.
  FlatInit_t noKey = MakeInit(root_.path(), 1, kYear, nullptr);
  EXPECT_EQ(KVFlat_Init(&noKey), 0);
  EXPECT_EQ(g_pCEncrypt, nullptr);
  FlatInit_t emptyKey = MakeInit(root_.path(), 1, kYear);
  emptyKey.keyLen = 0;
  EXPECT_EQ(KVFlat_Init(&emptyKey), 0);
  // A negative length has to be caught while it is signed; cast to unsigned it would be a huge key
  // length.
  emptyKey.keyLen = -3;
  EXPECT_EQ(KVFlat_Init(&emptyKey), 0);
  // No scrambler may be left over, or the next call would skip the key step and prove nothing
  // about it.
  EXPECT_EQ(g_pCEncrypt, nullptr);

  FlatInit_t longStamp = MakeInit(root_.path(), 1, kYear);
  // The array really has 101 bytes, so the refusal can come only from the length check and not
  // from a bad pointer.
  static const char stamp[101] = {};
  longStamp.versionData = stamp;
  longStamp.versionLen = 101;
  EXPECT_EQ(KVFlat_Init(&longStamp), 0);
  EXPECT_NE(g_pCSumFileMgr, nullptr);  // made before the stamp was looked at
  EXPECT_NE(g_pCEncrypt, nullptr);
}

TEST_F(FlatInitTest, ReadsNothingPastTheVersionData) {
  // A caller's record that ends with versionData, in memory of exactly that size.
  const size_t size = offsetof(FlatInit_t, versionData) + sizeof(void*);
  // The block ends right after versionData, so a memory checker can report a read of any later
  // field.
  auto* init = static_cast<FlatInit_t*>(std::malloc(size));
  ASSERT_NE(init, nullptr);
  // Leaves versionData null and versionLen 0, which stands for no version stamp.
  std::memset(init, 0, size);
  init->rootPath = root_.path().c_str();
  init->taxType = 1;
  init->taxYear = kYear;
  init->key = "k";
  init->keyLen = 1;
  EXPECT_EQ(KVFlat_Init(init), 1);
  std::free(init);
}

TEST_F(FlatInitTest, InitExSetsTheUserTheSwitchesAndTheStatusOptions) {
  struct Case {
    int taxType, year, options, optionsAll;
    bool option1, option2;
  };
  // Options bit 0x01 gives the first status option, 0x10 the second, and an optionsAll of 32 both.
  // The rows for types 3 and 4 sit on either side of their year limits: 2014 and 2015 for type 3,
  // 2013 and 2014 for type 4. Below the limit both stay off, even with every switch set.
  const Case cases[] = {
      {1, 2020, 0x01, 0, true, false}, {1, 2020, 0x10, 0, false, true},
      {1, 2020, 0, 32, true, true},    {3, 2014, 0x11, 32, false, false},
      {3, 2015, 0x11, 0, true, true},  {4, 2013, 0x11, 32, false, false},
      {4, 2014, 0, 32, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taxType * 10000 + c.year);
    // Filled with a pattern so that the zeros checked below must come from KVFlat_InitEx.
    std::memset(Ctx().auditWorkArea, 0x5A, sizeof Ctx().auditWorkArea);
    FlatInit_t init = MakeInit(root_.path(), c.taxType, c.year);
    init.userId = "abcdef";
    init.appNumber = 0x12345;
    init.auditEvents = 0;
    // Any value other than 0 turns the switch on, not just 1.
    init.auditSysEvents = 3;
    init.featureMode = 8;
    init.options = c.options;
    init.optionsAll = c.optionsAll;
    EXPECT_EQ(KVFlat_InitEx(&init), 1);
    // Six characters were given and the first four are kept.
    EXPECT_STREQ(UserId(), "abcd");
    EXPECT_EQ(Ctx().user.zero, 0);
    EXPECT_EQ(Ctx().appNumber, 0x2345);
    EXPECT_FALSE(Ctx().eventAuditEnabled);
    EXPECT_TRUE(Ctx().sysEventAuditEnabled);
    EXPECT_NE(Ctx().user.computerName[0], '\0');
    // These two fields show that featureMode arrived through KVFlatOp as a number.
    EXPECT_EQ(Ctx().user.featureByte6, 1);
    EXPECT_TRUE(Ctx().thirdFeatureSwitch);
    EXPECT_EQ(Ctx().statusOption1, c.option1);
    EXPECT_EQ(Ctx().statusOption2, c.option2);
    for (unsigned char b : Ctx().auditWorkArea) ASSERT_EQ(b, 0);
    // The next case uses another tax type or year, and managers left open would keep the old one.
    KVFlat_Close();
  }
  // A null user id keeps the last one; the rest is set whatever Init answers.
  FlatInit_t init = MakeInit(root_.path(), 1, 0);
  init.userId = nullptr;
  init.appNumber = 9;
  // The year of 0 makes KVFlat_Init fail, yet the application number is stored all the same.
  EXPECT_EQ(KVFlat_InitEx(&init), 0);
  EXPECT_STREQ(UserId(), "abcd");
  EXPECT_EQ(Ctx().appNumber, 9);
  EXPECT_EQ(KVFlat_InitEx(nullptr), 0);
}

// A client database given to a second initialisation never replaces (and so
// never leaks or deletes) the one in use.
TEST(FlatInitDbTest, ASecondClientDatabaseLeavesTheOneInUse) {
  testing::ClientDbRoot db(recmgr::kFormatEngine, 1, kYear);
  ASSERT_TRUE(db.ok());
  // The fixture's own database stands aside; the library makes its own.
  SetClientDatabase(nullptr);
  // Cleared by hand so that KVFlat_Init makes and owns a manager of its own; the close at the end
  // then deletes that one.
  g_pCSumFileMgr = nullptr;
  FlatInit_t init = MakeInit(db.root().path(), 1, kYear);
  init.clientDb = &db.file();
  ASSERT_EQ(KVFlat_Init(&init), 1);
  CKvDb* first = g_pCKvDb;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetFile(), &db.file());
  // The same database opened a second time: the path is equal, so only the file object's address
  // can show which of the two is in use.
  testing::OpenDb second(db.path(), 1);
  init.clientDb = &second.file();
  ASSERT_EQ(KVFlat_Init(&init), 1);
  EXPECT_EQ(g_pCKvDb, first);
  EXPECT_EQ(g_pCKvDb->GetFile(), &db.file());
  // Reached while both files are still open, since the library must let go of its database object
  // before the files it refers to are closed.
  KVFlat_Close();
  EXPECT_EQ(g_pCKvDb, nullptr);
}

// --- handles and records

class FlatRecordTest : public ::testing::Test {
 protected:
  // root_ is constructed before SetUp runs, so every test starts with a family file newly
  // committed under its own root.
  void SetUp() override { testing::CommitFamily(kYear); }
  FlatRoot root_{1, kYear};
};

TEST_F(FlatRecordTest, HandlesFollowTheTaxTypesFolderAndLetter) {
  for (int taxType = 1; taxType <= 4; ++taxType) {
    root_.family().Use(taxType, kYear);
    Ctx().taxType = taxType;
    testing::CommitFamily(kYear);
    // Year 0 stands for the context's tax year, so the path must still contain 2020.
    CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    ASSERT_NE(h, nullptr) << taxType;
    // Indexed by tax type; the blank fills the unused place 0.
    const char* letters = " PCTS";
    // For type 1 this gives T1, 2020 and 100.P20; type 4 is the exception, with T5013 and 100.S20.
    std::string want = std::string("T") + (taxType == 4 ? "5013" : std::to_string(taxType)) +
                       platform::kPathSep + "2020" + platform::kPathSep + "100." +
                       letters[taxType] + "20";
    std::string path = h->GetKVFile()->GetPath();
    // Only the end of the path is compared, because the root differs from run to run.
    EXPECT_EQ(path.substr(path.size() - want.size()), want);
    EXPECT_EQ(KVFlat_ReleaseFamHandle(h, 0, nullptr), 1);
  }
  Ctx().taxType = 5;
  EXPECT_EQ(KVFlat_GetFamHandle(kHead, 0, 0, nullptr), nullptr);
  Ctx().taxType = 1;
  EXPECT_EQ(KVFlat_GetFamHandle(999, kYear, 0, nullptr), nullptr);  // no such file
  EXPECT_EQ(KVFlat_ReleaseFamHandle(nullptr, 1, nullptr), 0);
}

// args: root, key, output file: the records a companion sees through flat functions.
KVW_CHILD_MAIN(flat_read_records) {
  // Each step has its own exit code, so the parent can tell a failed initialisation (1) from a
  // file that would not open (2) or an output that was not written (3).
  if (args.size() != 3) return 90;
  FlatInit_t init = MakeInit(args[0], 1, kYear, args[1].c_str());
  if (KVFlat_Init(&init) != 1) return 1;
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  if (h == nullptr) return 2;
  std::vector<uint8_t> out;
  for (int type : {22, 2, 40}) {
    std::vector<uint8_t> r = GetRecBytes(h, kHead, type, 0);
    // Each record is preceded by its length in four bytes, so a shift of bytes between
    // neighbouring records cannot go unnoticed.
    uint32_t n = static_cast<uint32_t>(r.size());
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
    out.insert(out.end(), r.begin(), r.end());
  }
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  KVFlat_Close();
  return testing::WriteFileBytes(args[2], out) ? 0 : 3;
}

TEST_F(FlatRecordTest, RecordsSetAndCommittedAreReadBackByAnotherProcess) {
  CFamFile* h = KVFlat_GetFamHandle(kHead, kYear, 0, nullptr);
  ASSERT_NE(h, nullptr);
  const std::vector<uint8_t> yearly = testing::RecordBytes(40000, 5);  // larger than 32,020
  const std::vector<uint8_t> vars = {'<', 'V', 'A', 'R', 0};
  const std::vector<uint8_t> snapshot = testing::RecordBytes(700, 8);
  int err = 0;
  ASSERT_EQ(KVFlat_SetRec(h, kHead, 22, 0, yearly.data(), 40000, &err), 1);
  ASSERT_EQ(KVFlat_SetRec(h, kHead, 2, 0, vars.data(), 5, &err), 1);
  ASSERT_EQ(KVFlat_SetRec(h, kHead, 40, 0, snapshot.data(), 700, &err), 1);
  // The record exists in the handle only; AccessRec answers for what is stored in the file.
  EXPECT_EQ(KVFlat_AccessRec(h, kHead, 40, 0), 0);  // not stored before the commit
  ASSERT_EQ(KVFlat_ReleaseFamHandle(h, 1, &err), 1) << err;

  std::string out = root_.family().path() + platform::kPathSep + "records";
  // A separate process shares no memory with this one, so what it reads must have come from the
  // file.
  ASSERT_EQ(testing::RunChild("flat_read_records", {root_.path(), testing::kFlatKey, out}), 0);
  std::vector<uint8_t> want;
  // The same order as the child's loop: types 22, 2 and 40.
  for (const auto* r : {&yearly, &vars, &snapshot}) {
    uint32_t n = static_cast<uint32_t>(r->size());
    want.insert(want.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
    want.insert(want.end(), r->begin(), r->end());
  }
  EXPECT_EQ(testing::ReadFileBytes(out), want);
  // Read with another key, the records are not handed out as sound.
  ASSERT_EQ(testing::RunChild("flat_read_records", {root_.path(), "wrong", out}), 2);
}

TEST_F(FlatRecordTest, ReadsCheckTheBufferAndCutOnlyThePrintQueueHeaders) {
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  const std::vector<uint8_t> big = testing::RecordBytes(500, 3);
  int err = 0;
  for (int type : {22, 30, 40, 50}) {
    // Set without a commit: the reads below are served from the records held by the handle.
    ASSERT_EQ(KVFlat_SetRec(h, kHead, type, 0, big.data(), 500, &err), 1);
  }
  struct Case {
    int type;
    unsigned size;
    int result;
    unsigned length;
  };
  // All records are 500 bytes long. Type 22 at 499 is refused, types 30 and 40 are cut to whatever
  // size is given, and type 50 is cut at exactly 100 but refused at 101.
  const Case cases[] = {
      {22, 500, 1, 500}, {22, 499, 0, 0}, {30, 100, 1, 100}, {40, 10, 1, 10},
      {50, 100, 1, 100}, {50, 101, 0, 0}, {50, 500, 1, 500},
  };
  std::vector<uint8_t> buf(600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 1000 + c.size);
    // Starts at 99 so that a refused read has to reset it to 0.
    unsigned length = 99;
    EXPECT_EQ(KVFlat_GetRec(h, kHead, c.type, 0, buf.data(), c.size, &length, &err), c.result);
    EXPECT_EQ(length, c.length);
  }
  // The permanent record comes through its own read (built from the client record).
  unsigned length = 0;
  EXPECT_EQ(KVFlat_GetRec(h, kHead, 1, 0, buf.data(), 600, &length, &err), 1);
  EXPECT_GE(length, 150u);

  // Bad input: the failure result and nothing written.
  unsigned untouched = 0;
  // A pattern that any stray write would disturb; it is checked after all the refused calls.
  std::vector<uint8_t> guard(600, 0xAB);
  struct Bad {
    CFamFile* handle;
    int32_t member;
    int type, plan;
    void* buffer;
    bool badForSet;
  };
  // In order: no handle, member 0 with types that are not family-level sections, types and plans
  // without a section, a member id the family lacks, and null buffers. The last two rows are bad
  // for reading only, as a write takes its data from another argument.
  const Bad bads[] = {
      {nullptr, kHead, 22, 0, guard.data(), true},
      {h, 0, 6, 0, guard.data(), true},
      {h, 0, 22, 0, guard.data(), true},
      {h, kHead, 0, 0, guard.data(), true},
      {h, kHead, 60, 0, guard.data(), true},
      {h, kHead, 3, 0, guard.data(), true},
      {h, kHead, 22, 7, guard.data(), true},
      {h, kHead, 22, -1, guard.data(), true},
      {h, 555, 22, 0, guard.data(), true},
      {h, kHead, 22, 0, nullptr, false},
      {h, 0, 14, 0, nullptr, false},
  };
  for (const Bad& b : bads) {
    // The size of 600 would hold the record, so none of these failures can be due to space.
    EXPECT_EQ(KVFlat_GetRec(b.handle, b.member, b.type, b.plan, b.buffer, 600, &length, &err), 0);
    EXPECT_EQ(length, 0u);
    if (b.badForSet) {
      EXPECT_EQ(KVFlat_SetRec(b.handle, b.member, b.type, b.plan, big.data(), 500, &err), 0);
    }
  }
  EXPECT_EQ(KVFlat_SetRec(h, kHead, 22, 0, nullptr, 500, &err), 0);
  EXPECT_EQ(KVFlat_SetRec(h, 0, 14, 0, nullptr, 500, &err), 0);
  for (uint8_t b : guard) ASSERT_EQ(b, 0xAB);
  // Both out parameters may be null.
  EXPECT_EQ(KVFlat_GetRec(h, kHead, 22, 0, buf.data(), 600, nullptr, nullptr), 1);
  EXPECT_EQ(KVFlat_AccessRec(nullptr, kHead, 22, 0), 0);
  EXPECT_EQ(KVFlat_AccessRec(h, 0, 22, 0), 0);
  // Answered from the committed family, where the head has a record of type 22 under plan 2 and
  // the first dependant does not.
  EXPECT_EQ(KVFlat_AccessRec(h, kHead, 22, 2), 1);
  EXPECT_EQ(KVFlat_AccessRec(h, kDep1, 22, 2), 0);
  (void)untouched;
  // Without commit the changes are dropped.
  EXPECT_EQ(KVFlat_ReleaseFamHandle(h, 0, &err), 1);
  // Opened again to see the file itself: the type 30 record set above must be missing, and type 22
  // must hold its former bytes.
  h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(KVFlat_AccessRec(h, kHead, 30, 0), 0);
  EXPECT_NE(GetRecBytes(h, kHead, 22, 0), big);
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
}

TEST_F(FlatRecordTest, TheAuditSectionRoundTripsWholeAndNeverReadsCut) {
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  int err = 0;
  // Zero bytes take the path of an empty section, the small sizes use data that hardly compresses,
  // and the largest uses record-like data.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> data = n == 100000 ? testing::RecordBytes(n, 4) : RandomBytes(n, 9);
    ASSERT_EQ(KVFlat_SetRec(h, 0, 14, 0, data.data(), static_cast<unsigned>(n), &err), 1);
    EXPECT_EQ(GetRecBytes(h, 0, 14, 0), data);
    // A buffer of exactly the length works; one byte less fails whatever it holds.
    EXPECT_EQ(GetRecBytes(h, 0, 14, 0, static_cast<unsigned>(n)), data);
    if (n > 0) {
      // Sized n although n - 1 is passed: for n = 1 the size is 0, and an empty vector could give
      // a null pointer, which is refused before the length is ever looked at.
      std::vector<uint8_t> small(n);
      unsigned length = 5;
      EXPECT_EQ(
          KVFlat_GetRec(h, 0, 14, 0, small.data(), static_cast<unsigned>(n - 1), &length, &err), 0);
      EXPECT_EQ(length, 0u);
      // The buffer is filled to the last byte here, so the error depends on the second, one byte
      // longer expansion.
      EXPECT_EQ(err, KVFLAT_FILE_ERR_DIRSIZE);
    }
  }
  // Incompressible data larger than the plain length still goes whole.
  const std::vector<uint8_t> random = RandomBytes(5000, 2);
  ASSERT_EQ(KVFlat_SetRec(h, 0, 14, 0, random.data(), 5000, &err), 1);
  // Released without a commit, yet the data must be found by the next handle, because this section
  // is written to the file at once.
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  EXPECT_EQ(GetRecBytes(h, 0, 14, 0), random);
  // Other family-level sections are not written through member 0.
  EXPECT_EQ(KVFlat_SetRec(h, 0, 5, 0, random.data(), 100, &err), 0);
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
}

TEST_F(FlatRecordTest, TheFamilyRecordIsDeliveredPlainAndWhole) {
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> want = testing::FamilyRecord(*h);
  std::vector<uint8_t> got = GetRecBytes(h, 0, 5, 0);
  ASSERT_EQ(got.size(), want.size());
  // The 18 header bytes are left out of the comparison; the next check covers the data length they
  // carry.
  EXPECT_EQ(std::memcmp(got.data() + 18, want.data() + 18, want.size() - 18), 0);
  EXPECT_EQ(KVW_FLAT_GetDataLenFromHeader(got.data()) + 18, static_cast<int32_t>(got.size()));
  // One byte short of the whole record, header included, so the read must fail rather than deliver
  // a cut record.
  std::vector<uint8_t> small(want.size() - 1);
  unsigned length = 0;
  int err = 0;
  EXPECT_EQ(
      KVFlat_GetRec(h, 0, 5, 0, small.data(), static_cast<unsigned>(small.size()), &length, &err),
      0);
  EXPECT_EQ(err, KVFLAT_FILE_ERR_DIRSIZE);
  // Less than the 18-byte header, which is refused before the section is read.
  EXPECT_EQ(KVFlat_GetRec(h, 0, 5, 0, small.data(), 17, &length, &err), 0);
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
}

// A handle reads the family file once when it is opened: its records are the
// file's as it was then, those past what that read kept come from the file,
// and once the handle has written the file it reads the file again.
TEST_F(FlatRecordTest, AHandleReadsTheFileAsItWasWhenOpenedUntilItWritesIt) {
  std::vector<uint8_t> large = RandomBytes(57000, 4);  // ends past the first 64 KB
  std::memset(large.data(), 0, 4);
  const std::vector<uint8_t> late = testing::RecordBytes(900, 6);  // lies behind it
  std::vector<uint8_t> before;
  {
    // A plain CFamFile, not a flat handle, prepares the file, so no read-ahead is involved in the
    // writing.
    CFamFile fam(kHead, kYear, 0, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    auto* dep2 = static_cast<CFamMemAllData*>(fam.GetMemberById(testing::kDep2));
    ASSERT_TRUE(dep2->GetRec(40, 0)->Set(large.data(), 57000, true));
    int err = 0;
    // Committed before the second record is set, so that the large record is already in the file
    // when the late one is added.
    ASSERT_TRUE(fam.Commit(&err)) << err;
    ASSERT_TRUE(dep2->GetRec(23, 0)->Set(late.data(), 900, true));
    ASSERT_TRUE(fam.Commit(&err)) << err;
    before = testing::RecordOf(fam, kHead, 22);
  }
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  // Another writer changes a record and adds one.
  const std::vector<uint8_t> changed = testing::RecordBytes(450, 7);
  const std::vector<uint8_t> added = testing::RecordBytes(250, 8);
  {
    CFamFile fam(kHead, kYear, 0, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    ASSERT_TRUE(static_cast<CFamMemAllData*>(fam.GetMemberById(kHead))
                    ->GetRec(22, 0)
                    ->Set(changed.data(), 450, true));
    ASSERT_TRUE(static_cast<CFamMemAllData*>(fam.GetMemberById(kDep1))
                    ->GetRec(23, 0)
                    ->Set(added.data(), 250, true));
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err)) << err;
  }
  // The handle was opened before the other writer's commit, so it must still deliver the earlier
  // bytes and must not know the added record.
  EXPECT_EQ(GetRecBytes(h, kHead, 22, 0), before);
  EXPECT_EQ(KVFlat_AccessRec(h, kDep1, 23, 0), 0);
  EXPECT_EQ(GetRecBytes(h, testing::kDep2, 40, 0), large);
  EXPECT_EQ(GetRecBytes(h, testing::kDep2, 23, 0), late);

  int err = 0;
  const uint8_t event[] = {1, 2, 3};
  // The audit section goes straight to the file. This write ends the handle's use of its first
  // read, and the next lines find the added record without reopening.
  ASSERT_EQ(KVFlat_SetRec(h, 0, 14, 0, event, sizeof event, &err), 1);
  EXPECT_EQ(KVFlat_AccessRec(h, kDep1, 23, 0), 1);
  EXPECT_EQ(GetRecBytes(h, kDep1, 23, 0), added);
  EXPECT_EQ(GetRecBytes(h, kHead, 22, 0), before);  // a record keeps what it loaded
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
}

// The family file manager's audit events reach the audit log: a year rolled
// forward records event 28 for every member (in the family file of the
// library's year, where every family event goes), and system event 132.
TEST_F(FlatRecordTest, TheManagersAuditEventsReachTheLog) {
  ASSERT_NE(g_pCFamFileMgr, nullptr);
  CFamFileDB* made = g_pCFamFileMgr->CreateFamilyForYear(kHead, kYear + 1);
  ASSERT_NE(made, nullptr);
  // CreateFamilyForYear hands the object over to the caller; the audit events are already written
  // by then.
  delete made;
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> section = GetRecBytes(h, 0, 14, 0);
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  ASSERT_EQ(section.size(), 4u * 80);  // the header and one event per member
  for (int i = 1; i <= 3; ++i) {
    // Entries are 80 bytes long with the header as entry 0, so the events start at 80, 160 and
    // 240, and each begins with its event number.
    EXPECT_EQ(section[80 * i], 28);
    // The string is built from a char pointer and ends at the first zero byte, so the padding
    // behind the text is not compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(section.data()) + 80 * i + 48), "(2020)");
  }
  std::string audit = platform::JoinPath(platform::JoinPath(root_.path(), "T1"), "KV1AUDIT");
  std::vector<uint8_t> sys = testing::ReadFileBytes(audit);
  ASSERT_EQ(sys.size(), 4u * 48);
  // Entries here are 48 bytes, so offset 48 is the first byte of the second one.
  EXPECT_EQ(sys[48], 132);
}

// --- lifecycle: a handle that outlives its scrambler

TEST_F(FlatRecordTest, AHandleOpenAtCloseNeverCommitsWithoutOrUnderAnotherKey) {
  const std::string path = root_.family().PathOf(kHead, kYear);
  const std::vector<uint8_t> before = testing::ReadFileBytes(path);
  const std::vector<uint8_t> data = testing::RecordBytes(400, 6);
  for (bool reinit : {false, true}) {
    SCOPED_TRACE(reinit);
    CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    ASSERT_NE(h, nullptr);
    int err = 0;
    // Succeeds under the original scrambler and leaves an unsaved change in the handle, which the
    // commit below would otherwise write.
    ASSERT_EQ(KVFlat_SetRec(h, kHead, 22, 0, data.data(), 400, &err), 1);
    KVFlat_Close();
    if (reinit) {
      // The first round leaves the library without a scrambler, the second gives it one with a
      // different key; the handle must be refused in both.
      FlatInit_t other = MakeInit(root_.path(), 1, kYear, "another key");
      ASSERT_EQ(KVFlat_Init(&other), 1);
    }
    EXPECT_EQ(KVFlat_SetRec(h, kHead, 2, 0, data.data(), 10, &err), 0);
    EXPECT_EQ(err, KVFLAT_ERR_KEY_CHANGED);
    EXPECT_EQ(KVFlat_SetRec(h, 0, 14, 0, data.data(), 10, &err), 0);
    // Reset so that the code checked next must come from the release and not from the refused
    // writes.
    err = 0;
    EXPECT_EQ(KVFlat_ReleaseFamHandle(h, 1, &err), 0);
    EXPECT_EQ(err, KVFLAT_ERR_KEY_CHANGED);
    // Compared byte for byte, so even a partly written commit would be noticed.
    EXPECT_EQ(testing::ReadFileBytes(path), before);
    // Needed before going back to the original key, because KVFlat_Init keeps a scrambler that
    // exists and would go on with the other one.
    KVFlat_Close();
    FlatInit_t again = root_.init();
    ASSERT_EQ(KVFlat_Init(&again), 1);
  }
  // A handle opened under the current scrambler commits as usual.
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  int err = 0;
  ASSERT_EQ(KVFlat_SetRec(h, kHead, 22, 0, data.data(), 400, &err), 1);
  EXPECT_EQ(KVFlat_ReleaseFamHandle(h, 1, &err), 1);
}

}  // namespace
}  // namespace kvw
