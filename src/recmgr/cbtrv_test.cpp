/*
 * Tests the handle classes in two ways. The policy tests run against a scripted fake service that
 * logs the operations reaching it and answers with chosen statuses, so they can check exactly
 * which calls a method makes and in what order. The engine tests create real files and run the
 * same body once per file format, so both engines must give the same results. The fixtures reset
 * the call layer before each test, since the service and the library in use are shared by the
 * whole process.
 */
#include "recmgr/cbtrv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "platform/fault_env.h"
#include "testing/file_util.h"
#include "testing/recmgr_double/fake_service.h"
#include "testing/recmgr_double/recmgr_double.h"
#include "testing/temp_dir.h"

namespace kvw::recmgr {
namespace {

using testing::g_fake;

// ---- The handle's own policies, against a scripted engine.

class CBtrvPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resets come first, so that the fake installed below is what this test's calls meet.
    ResetCallLayerForTesting();
    ResetContextForTesting();
    g_fake = testing::FakeService();
    cbtrvSetDatabaseServiceFunction(nullptr, &testing::FakeServiceFunction);
    path_ = dir_.Sub("scripted");
    // The file has to exist, but its content is of no known format; the fake service answers for
    // it.
    ASSERT_TRUE(testing::WriteFileBytes(path_, std::vector<uint8_t>(16, 'x')));
  }
  // Handles local to a test body are destroyed before this runs, so their closes still reach the
  // fake.
  void TearDown() override { ResetCallLayerForTesting(); }

  // The operations seen since the open.
  std::vector<uint16_t> OpsAfterOpen() const {
    // Skips the open at index 0, so the log must hold at least one entry. Tests therefore trim it
    // with resize(1) before calling this, not with clear.
    return std::vector<uint16_t>(g_fake.ops.begin() + 1, g_fake.ops.end());
  }

  platform::FaultEnv env_;
  // Holds the address of env_, so it is declared after it and destroyed before it.
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
  std::string path_;
};

TEST_F(CBtrvPolicyTest, ConstructionAndOpenModes) {
  CBtrv plain;
  EXPECT_EQ(plain.GetOpenMode(), -99);
  // Status 3 comes from the handle itself, which the empty log below confirms.
  EXPECT_EQ(plain.Access(1), kStatusFileNotOpen);  // never opened: no call at all
  EXPECT_TRUE(g_fake.ops.empty());

  CBtrvEx f;
  EXPECT_EQ(f.Init(path_.c_str(), -2, nullptr), 0);
  EXPECT_EQ(f.GetOpenMode(), -2);
  EXPECT_EQ(std::string(f.GetFileName()), "scripted");

  CBtrvEx failed;
  // The script supplies the statuses of the next calls; here the open itself fails with 12.
  g_fake.script = {12};
  EXPECT_EQ(failed.Init(path_.c_str(), 0, nullptr), 12);
  // The requested mode 0 is not taken over when the open fails.
  EXPECT_EQ(failed.GetOpenMode(), -9999);
}

TEST_F(CBtrvPolicyTest, DestructionClosesUnlessAttached) {
  // Held by pointer so that the test can destroy the owner at a chosen moment and then look at the
  // log.
  auto owner = std::make_unique<CBtrvEx>();
  ASSERT_EQ(owner->Init(path_.c_str(), 0, nullptr), 0);
  {
    CBtrvEx attached;
    EXPECT_EQ(attached.Init(owner->GetPosBlk()), 0);
    EXPECT_EQ(attached.GetOpenMode(), 98);
  }
  // The attached handle is gone by now, yet no close was logged.
  EXPECT_EQ(OpsAfterOpen(), std::vector<uint16_t>{});
  EXPECT_EQ(owner->Access(1), 0);  // the block is still live
  owner.reset();
  // The one close belongs to the owner and follows its last access.
  EXPECT_EQ(OpsAfterOpen(), (std::vector<uint16_t>{kOpGetEqualKeyOnly, kOpClose}));

  // A failed open leaves a block that destruction still closes.
  g_fake.ops.clear();
  {
    CBtrv failed;
    g_fake.script = {12};
    EXPECT_EQ(failed.Init(path_.c_str(), 0, nullptr), 12);
  }
  // Compares the whole log with the open included, which is why it was cleared and not trimmed.
  EXPECT_EQ(g_fake.ops, (std::vector<uint16_t>{kOpOpen, kOpClose}));

  // A second Init closes the first file.
  g_fake.ops.clear();
  CBtrv twice;
  twice.Init(path_.c_str(), 0, nullptr);
  twice.Init(path_.c_str(), 0, nullptr);
  // The second open is still without its close, because the handle lives until the end of the
  // test.
  EXPECT_EQ(g_fake.ops, (std::vector<uint16_t>{kOpOpen, kOpClose, kOpOpen}));
}

TEST_F(CBtrvPolicyTest, ConflictsAreTriedFiveTimesPerOperation) {
  CBtrv f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  uint8_t rec[32] = {};
  // Answers the calls for which the script holds no status, so here every attempt meets a
  // conflict.
  g_fake.otherwise = kStatusConflict;
  EXPECT_EQ(f.Insert(rec, sizeof rec, 1), kStatusConflict);
  EXPECT_EQ(OpsAfterOpen(), std::vector<uint16_t>(5, kOpInsert));

  g_fake.ops.resize(1);
  EXPECT_EQ(f.Write(rec, sizeof rec, 1), kStatusConflict);
  // The conflict strikes at the look-up, so no round gets as far as an insert or update.
  EXPECT_EQ(OpsAfterOpen(), std::vector<uint16_t>(5, kOpGetEqual));

  // A conflict on the write itself also starts the next round.
  g_fake.ops.resize(1);
  g_fake.otherwise = 0;
  // Round one finds nothing (4) and its insert conflicts (80); round two finds the record (0) and
  // updates it (0).
  g_fake.script = {kStatusKeyNotFound, kStatusConflict, 0, 0};
  EXPECT_EQ(f.Write(rec, sizeof rec, 1), 0);
  EXPECT_EQ(OpsAfterOpen(),
            (std::vector<uint16_t>{kOpGetEqual, kOpInsert, kOpGetEqual, kOpUpdate}));

  g_fake.ops.resize(1);
  // Round one conflicts at the look-up, round two finds the record but conflicts at the delete,
  // and round three succeeds in both steps.
  g_fake.script = {kStatusConflict, 0, kStatusConflict, 0, 0};
  EXPECT_EQ(f.Remove(1, nullptr), 0);
  EXPECT_EQ(OpsAfterOpen(),
            (std::vector<uint16_t>{kOpGetEqual, kOpGetEqual, kOpDelete, kOpGetEqual, kOpDelete}));
}

// Runs Write and Remove once for each look-up status in the table and compares the operations that
// follow it.
TEST_F(CBtrvPolicyTest, WriteAndRemoveActOnlyOnARecordTheirLookUpFound) {
  CBtrv f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  uint8_t rec[32] = {};
  struct Case {
    int16_t lookUp;
    std::vector<uint16_t> writeOps;
    std::vector<uint16_t> removeOps;
  };
  const std::vector<Case> cases = {
      {0, {kOpGetEqual, kOpUpdate}, {kOpGetEqual, kOpDelete}},
      {kStatusBufferTooShort, {kOpGetEqual, kOpUpdate}, {kOpGetEqual, kOpDelete}},
      {kStatusKeyNotFound, {kOpGetEqual, kOpInsert}, {kOpGetEqual}},
      {kStatusEndOfFile, {kOpGetEqual}, {kOpGetEqual}},
  };
  // End of file stands for a look-up error that is neither found nor not found: nothing may be
  // changed after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookUp);
    g_fake.ops.resize(1);
    // Scripts the look-up alone; the update, insert or delete after it gets the default status 0.
    g_fake.script = {c.lookUp};
    f.Write(rec, sizeof rec, 1);
    EXPECT_EQ(OpsAfterOpen(), c.writeOps);
    g_fake.ops.resize(1);
    g_fake.script = {c.lookUp};
    f.Remove(1, nullptr);
    EXPECT_EQ(OpsAfterOpen(), c.removeOps);
  }
  // The look-ups offer room for any record, so the engine always looks.
  g_fake.dataLength.clear();
  f.Remove(1, nullptr);
  f.Write(rec, sizeof rec, 1);
  // Two pairs: Remove offers 65535 bytes and then none for the delete, Write offers 65535 and then
  // the 32 bytes of the record.
  EXPECT_EQ(g_fake.dataLength, (std::vector<uint16_t>{0xFFFF, 0, 0xFFFF, sizeof rec}));
}

TEST_F(CBtrvPolicyTest, SecurityRecordNeedsPermission) {
  CBtrv f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  uint8_t rec[32] = {};
  // Passed by address below, so that the pointer form of Write sees four FF bytes as its key.
  const int32_t security = -1;
  EXPECT_EQ(f.Insert(rec, sizeof rec, -1), 998);
  EXPECT_EQ(f.Write(rec, sizeof rec, reinterpret_cast<const char*>(&security)), 998);
  // The refusals happen before the engine is asked.
  EXPECT_EQ(OpsAfterOpen(), std::vector<uint16_t>{});
  EXPECT_EQ(f.Write(rec, sizeof rec, security), 0);  // the number form is not checked
  f.SetAllowWriteSecurityRec(true);
  EXPECT_EQ(f.Insert(rec, sizeof rec, -1), 0);
  EXPECT_EQ(f.Write(rec, sizeof rec, reinterpret_cast<const char*>(&security)), 0);
}

TEST_F(CBtrvPolicyTest, EachOperationUsesItsRetryRecord) {
  // The three records differ in their third field alone, and the counts below come to that field
  // plus one: 1, 3 and 2 calls.
  const _tag_BtrvRetry_t none = {0, 60000, 0, {0, 0, 0}, 0, 0};
  const _tag_BtrvRetry_t two = {0, 60000, 2, {0, 0, 0}, 0, 0};
  const _tag_BtrvRetry_t one = {0, 60000, 1, {0, 0, 0}, 0, 0};
  CBtrvEx f;
  // Given as write, read and spare record in this order. A count of 2 from a plain call would
  // reveal use of the spare one.
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr, &none, &two, &one), 0);
  uint8_t rec[32] = {};
  unsigned len = 0;
  // A status that is tried again under a retry record, so the number of calls shows which record
  // was used.
  g_fake.otherwise = 85;
  auto callsOf = [&](auto&& call) {
    g_fake.ops.resize(1);
    call();
    return OpsAfterOpen().size();
  };
  EXPECT_EQ(callsOf([&] { f.Insert(rec, sizeof rec, 1); }), 1u);               // write record
  EXPECT_EQ(callsOf([&] { f.Read(rec, sizeof rec, &len, 1, nullptr); }), 3u);  // read record
  EXPECT_EQ(callsOf([&] { f.Step(kOpStepFirst, rec, sizeof rec, &len, nullptr); }), 3u);
  // A retry record given to Remove serves its look-up too.
  EXPECT_EQ(callsOf([&] { f.Remove(1, &one); }), 2u);
  // Write: look-up with the read record, then insert with the write record.
  g_fake.byOp = {{kOpGetEqual, kStatusKeyNotFound}};
  // One look-up answered 4, then one insert under the write record. Had the insert used the read
  // record, the count would be four.
  EXPECT_EQ(callsOf([&] { f.Write(rec, sizeof rec, 1); }), 2u);
}

TEST_F(CBtrvPolicyTest, FixedHelpersNeedAKnownLength) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  uint8_t rec[32] = {};
  int32_t pos = 0;
  // Stat fails: no call is made with a length of 0.
  g_fake.script = {kStatusFileNotOpen};
  // The status of the failed Stat comes back as it is, and the log shows no Get after it.
  EXPECT_EQ(f.ReadFixed(rec, 1, &pos), kStatusFileNotOpen);
  EXPECT_EQ(OpsAfterOpen(), std::vector<uint16_t>{kOpStat});
  // Stat answers 0 bytes: still unknown.
  g_fake.ops.resize(1);
  g_fake.recordLength = 0;
  // Stat succeeded but told a length of 0, so the helper answers 22 itself, and this 22 is not
  // turned into success.
  EXPECT_EQ(f.GetFixedFirst(true, rec, 0, &pos), kStatusBufferTooShort);
  EXPECT_FALSE(f.VerifyFixed());
  EXPECT_EQ(f.GetFixedRecordLen(), 0);
  g_fake.recordLength = 32;
  // An unknown length is asked for again, so the handle recovers without a new Init.
  EXPECT_EQ(f.GetFixedRecordLen(), 32);
  EXPECT_TRUE(f.VerifyFixed());
  // Learned once: no further Stat.
  g_fake.ops.resize(1);
  EXPECT_EQ(f.ReadFixed(rec, 1, &pos), 0);
  // The Get Position is there because a position was asked for; a Stat would have come first if
  // the length were not kept.
  EXPECT_EQ(OpsAfterOpen(), (std::vector<uint16_t>{kOpGetEqual, kOpGetPosition}));
}

TEST_F(CBtrvPolicyTest, RequestsAreShapedBeforeTheCall) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  // Stating the length avoids a Stat, so the first operation after the open is the one under test.
  f.SetFixedRecordLen(32);
  uint8_t rec[32] = {};
  int32_t pos = 0;
  // Starts at a value other than 0 so that the clearing by Step can be seen.
  unsigned len = 77;

  EXPECT_EQ(f.GetFixedByPercentage(rec, 12000, 1, &pos), 0);
  EXPECT_EQ(g_fake.ops[1], kOpGetByPercentage);
  EXPECT_EQ(g_fake.dataHead[1], (std::vector<uint8_t>{0x10, 0x27, 0, 0}));  // 10,000

  g_fake.ops.resize(1);
  // Get Next moves along a key and is not one of the four step operations.
  EXPECT_EQ(f.Step(kOpGetNext, rec, sizeof rec, &len, &pos), 99);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(OpsAfterOpen(), std::vector<uint16_t>{});

  EXPECT_EQ(f.GetPos(nullptr), kStatusFileNotOpen);
  EXPECT_EQ(f.GetFixedNext(true, rec, 0, nullptr), kStatusInvalidPositioning);
  // Three bytes cannot hold the 4-byte position, so the request is refused before a call.
  EXPECT_EQ(f.GetByDirectPosition(rec, 3, &len, 0, 1), kStatusBufferTooShort);
  EXPECT_EQ(OpsAfterOpen(), std::vector<uint16_t>{});

  // 22 is success for the fixed helpers, and a position is then asked for.
  g_fake.script = {kStatusBufferTooShort};
  g_fake.position = 1234;
  EXPECT_EQ(f.GetFixed(rec, "k", 1, 2, &pos), 0);
  EXPECT_EQ(pos, 1234);
  g_fake.script = {kStatusBufferTooShort};
  // Without a position no Get Position replaces the status, so this 0 comes from the helper's own
  // treatment of 22.
  EXPECT_EQ(f.GetFixedFirst(false, rec, 2, nullptr), 0);
  // ...but not for the plain calls.
  g_fake.script = {kStatusBufferTooShort};
  EXPECT_EQ(f.GetByDirectPosition(rec, sizeof rec, &len, 0, 1), kStatusBufferTooShort);
}

// ---- The same suite against each engine: the external record manager (the
// tests' stand-in) and the own engine.

constexpr uint16_t kRecLen = 32;

// id (key 0), name (key 1, text through an upper-casing table), group (key 2,
// duplicates), sequence number (key 3, the sequence key).
struct Rec {
  // Offsets are id 0, name 4, group 14, filler 18 and seq 28. The key positions in the create
  // buffers count from 1 and so read 1, 5, 15 and 29.
  int32_t id;
  char name[10];
  // A byte array because an int32_t member would be moved to offset 16 and no longer match the
  // key's position.
  uint8_t group[4];  // at offset 14, unaligned
  uint8_t filler[10];
  int32_t seq;
};
// The tests pass a Rec as a whole record, so padding would make its size differ from the file's
// record length.
static_assert(sizeof(Rec) == kRecLen);

int32_t GroupOf(const Rec& r) {
  int32_t g;
  std::memcpy(&g, r.group, 4);
  return g;
}

Rec MakeRec(int32_t id, const char* name, int32_t group, int32_t seq) {
  Rec r = {};
  r.id = id;
  // Fills the rest of the field with zeros. A name of ten characters gets no terminator, which is
  // why NameOf bounds its search.
  std::strncpy(r.name, name, sizeof r.name);
  std::memcpy(r.group, &group, 4);
  r.seq = seq;
  return r;
}

std::string NameOf(const Rec& r) { return std::string(r.name, strnlen(r.name, sizeof r.name)); }

class CBtrvExEngineTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ResetCallLayerForTesting();
    ResetContextForTesting();
    testing::UseRecordManagerDouble();
    path_ = dir_.Sub("clients.dat");
    uint8_t upper[256];
    for (int v = 0; v < 256; ++v) {
      // Maps a to z onto A to Z and leaves other values alone, so charlie sorts between Bravo and
      // delta although capitals have lower codes.
      upper[v] = static_cast<uint8_t>(v >= 'a' && v <= 'z' ? v - 'a' + 'A' : v);
    }
    ASSERT_EQ(
        Create(path_, testing::MakeCreateBuffer(
                          kRecLen, {{1, 4, 4}, {5, 10, 35}, {15, 4, 7}, {29, 4, 6}}, 4, upper)),
        0);
  }
  void TearDown() override { SetRecordManagerLibrary(nullptr); }

  // Create through the call layer, with the format byte choosing the engine.
  int16_t Create(const std::string& path, std::vector<uint8_t> buffer) {
    // Serves the Create call alone; the tests then open the file through a handle with a block of
    // its own.
    uint8_t pb[kPosBlockSize] = {};
    pb[kPosBlockFormat] = static_cast<uint8_t>(GetParam());
    std::vector<char> key(path.begin(), path.end());
    // Room for the terminator and at least 256 bytes in all, the same shape that Init gives its
    // path.
    key.resize(std::max<size_t>(key.size() + 1, 256), '\0');
    auto len = static_cast<uint16_t>(buffer.size());
    return BtrvEx(kOpCreate, pb, buffer.data(), &len, key.data(), 0, nullptr);
  }

  // A, B, C, D by name; inserted out of order, in mixed case.
  void InsertFour(CBtrvEx& f) {
    // Ids and names sort alike, but the insert order 4, 1, 3, 2 matches neither, so a walk in
    // stored order would show up. Group 20 holds 4 and then 3, group 10 holds 1 and then 2.
    const Rec recs[] = {MakeRec(4, "delta", 20, 1), MakeRec(1, "Alpha", 10, 2),
                        MakeRec(3, "charlie", 20, 3), MakeRec(2, "Bravo", 10, 4)};
    // A failed ASSERT here returns from this helper and not from the test that called it.
    for (const Rec& r : recs) ASSERT_EQ(f.Insert(&r, sizeof r, r.id), 0);
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_P(CBtrvExEngineTest, OpensTheFileItCreated) {
  int format = 0;
  ASSERT_TRUE(cbtrvFileFormat(path_.c_str(), &format, nullptr, nullptr));
  // Asks the file itself, so a Create that went to the wrong engine would be noticed here.
  EXPECT_EQ(format, GetParam());
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  EXPECT_EQ(f.GetPosBlk() == nullptr, false);
  EXPECT_EQ(static_cast<uint8_t*>(f.GetPosBlk())[kPosBlockFormat], GetParam());
  // The name is kept without directory and extension.
  EXPECT_EQ(std::string(f.GetFileName()), "clients");
  EXPECT_EQ(f.GetFixedRecordLen(), kRecLen);
  EXPECT_EQ(f.GetRecordCount(), 0);
}

TEST_P(CBtrvExEngineTest, WriteInsertsThenUpdates) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  Rec r = MakeRec(7, "first", 1, 1);
  ASSERT_EQ(f.Write(&r, sizeof r, 7), 0);
  EXPECT_EQ(f.GetRecordCount(), 1);
  r = MakeRec(7, "second", 2, 1);
  // The pointer form uses the id inside the record as its key; the count below stays at 1, so the
  // record was updated and not added.
  ASSERT_EQ(f.Write(&r, sizeof r, reinterpret_cast<const char*>(&r.id)), 0);
  EXPECT_EQ(f.GetRecordCount(), 1);

  Rec got = {};
  unsigned len = 0;
  int32_t pos = 0;
  ASSERT_EQ(f.Read(&got, sizeof got, &len, 7, &pos), 0);
  EXPECT_EQ(len, kRecLen);
  EXPECT_EQ(NameOf(got), "second");
  EXPECT_EQ(f.Read(&got, sizeof got, &len, 8, nullptr), kStatusKeyNotFound);
  EXPECT_EQ(len, 0u);

  // A second unique sequence number is refused.
  Rec clash = MakeRec(8, "clash", 1, 1);
  // Id 8 is free, so the refusal comes from key 3, where sequence number 1 is already taken by
  // record 7.
  EXPECT_EQ(f.Insert(&clash, sizeof clash, 8), kStatusDuplicateKey);
}

TEST_P(CBtrvExEngineTest, SecurityRecordIsProtectedUntilAllowed) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  Rec sec = MakeRec(-1, "security", 0, 99);
  EXPECT_EQ(f.Insert(&sec, sizeof sec, -1), 998);
  EXPECT_EQ(f.Write(&sec, sizeof sec, reinterpret_cast<const char*>(&sec.id)), 998);
  // Confirms that the two refusals left no record behind.
  EXPECT_EQ(f.Access(-1), kStatusKeyNotFound);
  f.SetAllowWriteSecurityRec(true);
  EXPECT_EQ(f.Insert(&sec, sizeof sec, -1), 0);
  EXPECT_EQ(f.Access(-1), 0);
  f.SetAllowWriteSecurityRec(false);
  sec = MakeRec(-1, "security", 5, 99);
  EXPECT_EQ(f.Write(&sec, sizeof sec, -1), 0);  // the number form is not checked
  Rec got = {};
  ASSERT_EQ(f.ReadFixed(&got, -1, nullptr), 0);
  // The group went from 0 to 5, so the update really reached the file.
  EXPECT_EQ(GroupOf(got), 5);
}

TEST_P(CBtrvExEngineTest, RemoveAndAccess) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(f);
  EXPECT_EQ(f.Access(2), 0);
  // Passes the group value as the key and 2 as the key number; records 3 and 4 both match.
  EXPECT_EQ(f.Access(20, 2), 0);  // a group
  EXPECT_EQ(f.Access(30, 2), kStatusKeyNotFound);
  EXPECT_EQ(f.Remove(2, nullptr), 0);
  EXPECT_EQ(f.Access(2), kStatusKeyNotFound);
  // The second removal finds nothing and must not fall on whichever record is current.
  EXPECT_EQ(f.Remove(2, nullptr), kStatusKeyNotFound);
  EXPECT_EQ(f.GetRecordCount(), 3);
}

TEST_P(CBtrvExEngineTest, LongRecordsAreLookedUpWhole) {
  // Records longer than any small scratch buffer: a look-up that the engine
  // refused as short would leave the previous record current, and the delete,
  // the update or the next record would then be that record's.
  std::string path = dir_.Sub("long.dat");
  constexpr uint16_t kLong = 300;
  // Position 297 counts from 1, so the second key occupies the last four bytes of the record, at
  // offset 296.
  ASSERT_EQ(Create(path, testing::MakeCreateBuffer(kLong, {{1, 4, 4}, {297, 4, 6}}, 2)), 0);
  CBtrvEx f;
  ASSERT_EQ(f.Init(path.c_str(), 0, nullptr), 0);
  // Id and fill byte differ from record to record, so comparing whole records shows whether a
  // wrong one was changed.
  auto rec = [](int32_t id, uint8_t fill) {
    std::vector<uint8_t> r(kLong, fill);
    std::memcpy(r.data(), &id, 4);
    std::memcpy(r.data() + 296, &id, 4);  // sequence number = id
    return r;
  };
  ASSERT_EQ(f.Insert(rec(1, 0xA1).data(), kLong, 1), 0);
  ASSERT_EQ(f.Insert(rec(2, 0xB2).data(), kLong, 2), 0);

  std::vector<uint8_t> got(kLong);
  ASSERT_EQ(f.ReadFixed(got.data(), 1, nullptr), 0);  // record 1 is current
  // Nothing has id 5. A delete issued in spite of that would hit record 1, and the access and the
  // count below would show it.
  EXPECT_EQ(f.Remove(5, nullptr), kStatusKeyNotFound);
  EXPECT_EQ(f.Access(1), 0);
  EXPECT_EQ(f.GetRecordCount(), 2);

  ASSERT_EQ(f.ReadFixed(got.data(), 1, nullptr), 0);
  ASSERT_EQ(f.Write(rec(5, 0xC5).data(), kLong, 5), 0);  // inserts, record 1 untouched
  EXPECT_EQ(f.GetRecordCount(), 3);
  ASSERT_EQ(f.ReadFixed(got.data(), 1, nullptr), 0);
  // An update applied to the current record would have left the C5 fill here.
  EXPECT_EQ(got, rec(1, 0xA1));

  ASSERT_EQ(f.Remove(2, nullptr), 0);
  EXPECT_EQ(f.Access(2), kStatusKeyNotFound);
  EXPECT_EQ(f.Access(1), 0);

  // Re-positioning reads the record at the caller's position whole as well.
  int32_t pos1 = 0;
  ASSERT_EQ(f.ReadFixed(got.data(), 1, &pos1), 0);
  // Moves the handle along the same key and through the same buffer, so the position alone tells
  // GetFixedNext that it has to go back.
  ASSERT_EQ(f.ReadFixed(got.data(), 5, nullptr), 0);
  ASSERT_EQ(f.GetFixedNext(true, got.data(), 0, &pos1), 0);
  // Record 2 was removed, so 5 follows 1. Continuing from record 5 itself would have met the end
  // of the file.
  EXPECT_EQ(got, rec(5, 0xC5));
}

TEST_P(CBtrvExEngineTest, WalksAlongATextKeyBothWays) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(f);
  Rec r = {};
  int32_t pos = 0;
  std::vector<std::string> names;
  // The loop ends on the first status other than 0, and pos then still names the last record
  // returned.
  for (int s = f.GetFixedFirst(true, &r, 1, &pos); s == 0; s = f.GetFixedNext(true, &r, 1, &pos)) {
    names.push_back(NameOf(r));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));
  // Asking again from delta gives the end once more, because the failed call at the end of the
  // loop did not change pos.
  EXPECT_EQ(f.GetFixedNext(true, &r, 1, &pos), kStatusEndOfFile);

  names.clear();
  for (int s = f.GetFixedFirst(false, &r, 1, &pos); s == 0;
       s = f.GetFixedNext(false, &r, 1, &pos)) {
    names.push_back(NameOf(r));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"delta", "charlie", "Bravo", "Alpha"}));
}

TEST_P(CBtrvExEngineTest, GetFixedNextReestablishesAfterOtherCalls) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(f);
  Rec r = {};
  int32_t posA = 0, posB = 0;
  ASSERT_EQ(f.GetFixedFirst(true, &r, 1, &posA), 0);
  // posB starts on Alpha and is moved to Bravo by the call below, while posA keeps its value for
  // the later checks.
  posB = posA;
  ASSERT_EQ(f.GetFixedNext(true, &r, 1, &posB), 0);
  ASSERT_EQ(NameOf(r), "Bravo");

  // An unrelated Get on another key moves the handle.
  Rec other = {};
  // Leaves the handle on delta along key 0, so both the position and the key number differ from
  // what the walk needs.
  ASSERT_EQ(f.ReadFixed(&other, 4, nullptr), 0);
  int32_t pos = posB;
  ASSERT_EQ(f.GetFixedNext(true, &r, 1, &pos), 0);
  EXPECT_EQ(NameOf(r), "charlie");

  // So does a walk along the duplicates key; backwards from Bravo is Alpha.
  ASSERT_EQ(f.GetFixedFirst(true, &other, 2, nullptr), 0);
  pos = posB;
  ASSERT_EQ(f.GetFixedNext(false, &r, 1, &pos), 0);
  EXPECT_EQ(NameOf(r), "Alpha");
  // The returned position must be the same one the first read of Alpha gave.
  EXPECT_EQ(pos, posA);

  // A caller's position that is not the handle's current one counts, too.
  pos = posA;
  ASSERT_EQ(f.ReadFixed(&other, 3, nullptr), 0);
  ASSERT_EQ(f.GetFixedNext(true, &r, 1, &pos), 0);
  // The handle stood on charlie, so going on from there along key 1 would have given delta.
  EXPECT_EQ(NameOf(r), "Bravo");
}

TEST_P(CBtrvExEngineTest, KeyedHelpers) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(f);
  Rec r = {};
  int32_t key = 3;
  ASSERT_EQ(f.GetFixed(&r, &key, 4, 0, nullptr), 0);
  EXPECT_EQ(NameOf(r), "charlie");
  // No record has id 0, so the search rises to the lowest, 1; with 9 below it falls to the
  // highest, 4.
  key = 0;
  ASSERT_EQ(f.GetFixedGTE(&r, &key, 4, 0, nullptr), 0);
  EXPECT_EQ(r.id, 1);
  key = 9;
  ASSERT_EQ(f.GetFixedLTE(&r, &key, 4, 0, nullptr), 0);
  EXPECT_EQ(r.id, 4);
  // Seven bytes are given, and the other three of the 10-byte key are zeros, just as MakeRec pads
  // the stored name.
  ASSERT_EQ(f.GetFixed(&r, "CHARLIE", 7, 1, nullptr), 0);  // the table folds case
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(f.GetFixed(&r, "echo", 4, 1, nullptr), kStatusKeyNotFound);

  // Duplicates of a key come in the order they were stored.
  int32_t group = 20;
  int32_t pos = 0;
  ASSERT_EQ(f.GetFixed(&r, &group, 4, 2, &pos), 0);
  // delta (4) was inserted before charlie (3), so the order within group 20 runs against that of
  // the ids.
  EXPECT_EQ(r.id, 4);
  ASSERT_EQ(f.GetFixedNext(true, &r, 2, &pos), 0);
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(f.GetFixedNext(true, &r, 2, &pos), kStatusEndOfFile);
}

// Binary keys order as unsigned numbers on both engines, so the security
// record (key -1) is the last by client number; a key of the extended integer
// type orders as signed numbers on both.
TEST_P(CBtrvExEngineTest, BinaryKeysOrderByTheirType) {
  constexpr int32_t kLowest = INT32_MIN;  // 2^31 as unsigned
  std::vector<uint8_t> create =
      testing::MakeCreateBuffer(kRecLen, {{1, 4, 4}, {5, 10, 35}, {15, 4, 7}, {29, 4, 6}}, 4);
  std::vector<uint8_t> signedCreate = create;
  signedCreate[20] = 0x00;  // key 0: flags = extended type, integer
  signedCreate[21] = 0x01;
  signedCreate[26] = 1;
  struct Case {
    const char* file;
    std::vector<uint8_t> create;
    int32_t first, last, lessOrEqualMinus2, greaterOrEqual8;
  } cases[] = {
      {"unsigned.dat", create, 5, -1, kLowest, kLowest},
      {"signed.dat", signedCreate, kLowest, 7, kLowest, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_.Sub(c.file);
    ASSERT_EQ(Create(path, c.create), 0);
    CBtrvEx f;
    ASSERT_EQ(f.Init(path.c_str(), 0, nullptr), 0);
    // One of the ids inserted below is -1, which Insert would otherwise refuse with 998.
    f.SetAllowWriteSecurityRec(true);
    int32_t seq = 1;
    for (int32_t id : {5, -1, kLowest, 7}) {
      Rec r = MakeRec(id, "n", 1, seq++);
      ASSERT_EQ(f.Insert(&r, sizeof r, id), 0);
    }
    Rec r = {};
    ASSERT_EQ(f.GetFixedFirst(true, &r, 0, nullptr), 0);
    EXPECT_EQ(r.id, c.first);
    ASSERT_EQ(f.GetFixedFirst(false, &r, 0, nullptr), 0);
    EXPECT_EQ(r.id, c.last);
    int32_t key = -2;
    ASSERT_EQ(f.GetFixedLTE(&r, &key, 4, 0, nullptr), 0);
    EXPECT_EQ(r.id, c.lessOrEqualMinus2);
    key = 8;
    const int16_t rc = f.GetFixedGTE(&r, &key, 4, 0, nullptr);
    if (c.greaterOrEqual8 == 0) {
      EXPECT_EQ(rc, kStatusEndOfFile);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(r.id, c.greaterOrEqual8);
    }
  }
}

TEST_P(CBtrvExEngineTest, PositionsAndPercentages) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(f);
  Rec r = {};
  int32_t posFirst = 0, posLast = 0, pos = 0;
  ASSERT_EQ(f.ReadFixed(&r, 1, &posFirst), 0);
  ASSERT_EQ(f.GetPos(&pos), 0);
  // Get Position on its own agrees with the position the read handed out.
  EXPECT_EQ(pos, posFirst);
  ASSERT_EQ(f.ReadFixed(&r, 4, &posLast), 0);

  Rec direct = {};
  unsigned len = 0;
  ASSERT_EQ(f.GetByDirectPosition(&direct, sizeof direct, &len, 0, posFirst), 0);
  EXPECT_EQ(direct.id, 1);
  EXPECT_EQ(len, kRecLen);

  // Re-established on key 0, the next record along it is 2.
  ASSERT_EQ(f.ReestablishPosition(posFirst, 0, nullptr), 0);
  ASSERT_EQ(f.GetPos(&pos), 0);
  EXPECT_EQ(pos, posFirst);

  // Starts at a value that neither answer has, so the 0 below must have been written.
  unsigned pct = 99;
  ASSERT_EQ(f.FindPercentage(&pct, 0, posFirst), 0);
  EXPECT_EQ(pct, 0u);
  ASSERT_EQ(f.FindPercentage(&pct, 0, posLast), 0);
  // Three of the four records come before the last one: 3 / 4 of 10000 is 7500.
  EXPECT_EQ(pct, 7500u);

  // Get by Percentage continues along the key of the last get.
  ASSERT_EQ(f.GetFixedFirst(true, &r, 0, nullptr), 0);
  ASSERT_EQ(f.GetFixedByPercentage(&r, 0, 0, &pos), 0);
  EXPECT_EQ(r.id, 1);
}

TEST_P(CBtrvExEngineTest, StepsWalkEveryRecord) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(f);
  // Leaves three records, so the steps have to pass over the place of a removed one.
  ASSERT_EQ(f.Remove(3, nullptr), 0);
  Rec r = {};
  unsigned len = 0;
  int32_t pos = 0;
  std::vector<int32_t> forward, backward;
  for (int s = f.Step(kOpStepFirst, &r, sizeof r, &len, &pos); s == 0;
       s = f.Step(kOpStepNext, &r, sizeof r, &len, &pos)) {
    EXPECT_EQ(len, kRecLen);
    forward.push_back(r.id);
  }
  for (int s = f.Step(kOpStepLast, &r, sizeof r, &len, nullptr); s == 0;
       s = f.Step(kOpStepPrevious, &r, sizeof r, &len, nullptr)) {
    backward.push_back(r.id);
  }
  EXPECT_EQ(forward.size(), 3u);
  // The step order itself is not fixed by the test; it only asks that both directions see the same
  // records in opposite order.
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
}

TEST_P(CBtrvExEngineTest, ChangedPositionBlockIsRefused) {
  CBtrvEx f;
  ASSERT_EQ(f.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(f);
  auto* pb = static_cast<uint8_t*>(f.GetPosBlk());
  Rec r = {};
  // Flips one bit of the live block behind the handle's back; flipping it again restores the
  // block, and the read works as before.
  pb[9] ^= 0x40;
  EXPECT_EQ(f.ReadFixed(&r, 1, nullptr), kStatusPositionBlockChanged);
  pb[9] ^= 0x40;
  EXPECT_EQ(f.ReadFixed(&r, 1, nullptr), 0);
}

TEST_P(CBtrvExEngineTest, AnAttachedHandleLeavesTheFileOpen) {
  CBtrvEx owner;
  ASSERT_EQ(owner.Init(path_.c_str(), 0, nullptr), 0);
  InsertFour(owner);
  {
    CBtrvEx attached;
    ASSERT_EQ(attached.Init(owner.GetPosBlk()), 0);
    Rec r = {};
    // Both handles share one block, so this read also moves the owner's place. The owner's next
    // read brings its own key and does not depend on it.
    EXPECT_EQ(attached.ReadFixed(&r, 2, nullptr), 0);
  }
  Rec r = {};
  EXPECT_EQ(owner.ReadFixed(&r, 3, nullptr), 0);
}

TEST_P(CBtrvExEngineTest, BadCreateBuffersAndPathsAreRefused) {
  std::string none = dir_.Sub("nokeys.dat");
  EXPECT_NE(Create(none, testing::MakeCreateBuffer(kRecLen, {}, 1)), 0);
  CBtrvEx f;
  // The refused Create must not leave behind a file that can be opened.
  EXPECT_NE(f.Init(none.c_str(), 0, nullptr), 0);

  // More keys than a Create buffer can carry.
  std::vector<uint8_t> big = testing::MakeCreateBuffer(kRecLen, {{1, 4, 4}}, 1);
  big[4] = 120;
  std::string tooMany = dir_.Sub("toomany.dat");
  EXPECT_NE(Create(tooMany, big), 0);

  CBtrvEx missing;
  EXPECT_EQ(missing.Init(dir_.Sub("missing.dat").c_str(), 0, nullptr), kStatusFileNotFound);

  // A file of no known format goes to the external record manager (there being
  // no database service function), which does not know it either.
  std::string junk = dir_.Sub("junk.dat");
  ASSERT_TRUE(testing::WriteFileBytes(junk, std::vector<uint8_t>(64, 0x5C)));
  CBtrvEx unknown;
  EXPECT_EQ(unknown.Init(junk.c_str(), 0, nullptr), 30);
}

// Runs each engine test once per format; the parameter reaches the tests through GetParam and the
// lambda puts a readable engine name into the test names.
INSTANTIATE_TEST_SUITE_P(Engines, CBtrvExEngineTest,
                         ::testing::Values(kFormatRecordManager, kFormatEngine),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == kFormatEngine ? "OwnEngine" : "RecordManager";
                         });

}  // namespace
}  // namespace kvw::recmgr
