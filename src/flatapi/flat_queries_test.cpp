// The queries: family members and plans, active plans with and without a
// key text, family file paths, the library's settings, the client search on
// both record managers, year ranges and inactivity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientdb/kv_db_testing.h"
#include "flatapi/flat_testing.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "foundation/gen_hash.h"
#include "kvwflat/kvwflat.h"
#include "platform/env.h"
#include "platform/path.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::kDep1;
using testing::kDep2;
using testing::kHead;

constexpr int kYear = 2020;

// Every file under a folder, with its bytes: what "no query writes" compares.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  std::vector<platform::DirEntry> entries;
  platform::Env::Default()->ListDir(dir, "*", &entries);
  for (const auto& e : entries) {
    std::string path = platform::JoinPath(dir, e.name);
    if (e.is_dir) {
      // The recursive call already returns full paths, so its pairs are taken over as they are.
      for (auto& sub : Snapshot(path)) out.push_back(std::move(sub));
    } else {
      out.emplace_back(path, testing::ReadFileBytes(path));
    }
  }
  return out;
}

// root_ is a member, so the library is initialised before SetUp runs, and CommitFamily needs that
// to build the family's path and write it. Its destructor closes the library again after each
// test, which keeps one test's settings out of the next.
class FlatQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::CommitFamily(kYear); }
  testing::FlatRoot root_{1, kYear};
};

TEST_F(FlatQueryTest, FamilyInfoListsTheMembersAndTheMembersPlans) {
  const auto before = Snapshot(root_.path());
  char members[511];
  char plans[10];
  EXPECT_EQ(KVWFlat_GetFamilyInfo(root_.path().c_str(), 0, kHead, kHead, 1, kYear, members, plans),
            0);
  // The order is the head, a 0 in the spouse's place because this household has none, then the two
  // dependants.
  EXPECT_STREQ(members, "100 0 101 102");
  // The head has yearly records under plans 0 and 2 and gets two letters. The second dependant
  // below has plan 0 alone and gets only the P, so P goes with plan 0 and B with plan 2.
  EXPECT_STREQ(plans, "PB");
  EXPECT_EQ(KVWFlat_GetFamilyInfo(root_.path().c_str(), 0, kHead, kDep2, 1, kYear, members, plans),
            0);
  EXPECT_STREQ(plans, "P");
  // A member without plans, or a family without a file.
  std::strcpy(plans, "junk");
  EXPECT_EQ(KVWFlat_GetFamilyInfo(root_.path().c_str(), 0, kHead, 999, 1, kYear, members, plans),
            -1);
  // The junk put in before the call is gone: a failing query still empties the plans text, so a
  // caller cannot take an older answer for a new one.
  EXPECT_STREQ(plans, "");
  EXPECT_EQ(KVWFlat_GetFamilyInfo(root_.path().c_str(), 0, 555, 555, 1, kYear, members, plans), -1);
  EXPECT_EQ(Snapshot(root_.path()), before);  // nothing written, nothing created
}

TEST_F(FlatQueryTest, BadRootsAndTaxTypesAreRefusedBeforeAnythingIsStored) {
  const std::string longRoot(256, 'r');
  char members[511];
  char plans[10];
  struct Case {
    const char* root;
    int taxType;
  };
  // Each row has one fault. The root "x" is acceptable in itself, so the last three rows can fail
  // only on the tax type: 0 and 5 lie just outside the accepted 1 to 4, and -1 covers negative
  // numbers.
  const Case cases[] = {{nullptr, 1}, {longRoot.c_str(), 1}, {"x", 0}, {"x", 5}, {"x", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(KVWFlat_GetFamilyInfo(c.root, 0, kHead, kHead, c.taxType, kYear, members, plans), -1);
    EXPECT_EQ(KVWFlat_IsActivePlan2(c.root, "key", kHead, kHead, c.taxType, 0, kYear), -1);
    // The library still holds the fixture's root and type after each refusal. Storing the
    // arguments before checking them would leave the process pointing at a bad root.
    EXPECT_STREQ(Ctx().dataRoot, root_.path().c_str());
    EXPECT_EQ(Ctx().taxType, 1);
  }
  EXPECT_EQ(KVWFlat_GetFamilyInfo(root_.path().c_str(), 0, kHead, kHead, 1, kYear, nullptr, plans),
            -1);
  EXPECT_EQ(KVWFlat_IsActivePlan2(root_.path().c_str(), nullptr, kHead, kHead, 1, 0, kYear), -1);
}

TEST_F(FlatQueryTest, APlanIsActiveWhenItsYearlyRecordIsStoredHoweverLarge) {
  // 40,000 bytes against the few hundred of the default record: the answer must depend on the
  // record being there, not on its fitting some small buffer.
  const std::vector<uint8_t> large = testing::RecordBytes(40000, 3);
  testing::CommitFamily(kYear, large);
  EXPECT_TRUE(KVWFlat_IsActivePlan(kHead, kHead, 0, kYear));
  EXPECT_TRUE(KVWFlat_IsActivePlan(kHead, kHead, 2, kYear));
  // False for a plan the head has no record of, for a dependant who has only plan 0, and for the
  // plan numbers 7 and -1, which must give a plain false as well.
  EXPECT_FALSE(KVWFlat_IsActivePlan(kHead, kHead, 1, kYear));
  EXPECT_FALSE(KVWFlat_IsActivePlan(kHead, kDep1, 2, kYear));
  EXPECT_FALSE(KVWFlat_IsActivePlan(kHead, kHead, 7, kYear));
  EXPECT_FALSE(KVWFlat_IsActivePlan(kHead, kHead, -1, kYear));
  const auto before = Snapshot(root_.path());
  // Family 777 has no file, and for 2031 nothing has been written. Asking must not create a file
  // on the way, which the snapshot taken just before would show.
  EXPECT_FALSE(KVWFlat_IsActivePlan(777, 777, 0, kYear));
  EXPECT_FALSE(KVWFlat_IsActivePlan(777, 777, 0, 2031));
  EXPECT_EQ(Snapshot(root_.path()), before);
}

TEST_F(FlatQueryTest, IsActivePlan2ReadsWithTheTextsKeyAndPutsBackTheProcesssScrambler) {
  Encrypt* mine = g_pCEncrypt;
  // Pointer and checksum are both kept: the pointer shows that the same object is back in place,
  // the checksum that its key was not changed meanwhile.
  const int32_t checksum = mine->Checksum();
  // The family was written with the frame's key, not with one derived from a text.
  EXPECT_EQ(KVWFlat_IsActivePlan2(root_.path().c_str(), "some text", kHead, kHead, 1, 0, kYear),
            -1);
  EXPECT_EQ(g_pCEncrypt, mine);
  EXPECT_EQ(g_pCEncrypt->Checksum(), checksum);

  // A family written under a key derived from a text, for tax type 4.
  unsigned char key[512];
  // The length 5 counts the four letters and the NUL. The key must come out the same as the one
  // the query derives from "pass", or the family written below could not be read.
  ASSERT_EQ(GenHash(reinterpret_cast<const unsigned char*>("pass"), 5, key, 512), 1);
  Encrypt derived;
  ASSERT_TRUE(derived.SetKey(key, 512));
  // Moves the root to tax type 4, so this family gets a file of its own and the one written in
  // SetUp stays as it was.
  root_.family().Use(4, kYear);
  // CommitFamily writes with whatever the global scrambler is at that moment. The pointer goes
  // back right after, because derived is a local object and must not remain the process's
  // scrambler.
  g_pCEncrypt = &derived;
  testing::CommitFamily(kYear);
  g_pCEncrypt = mine;
  EXPECT_TRUE(platform::Env::Default()->FileExists(platform::JoinPath(
      platform::JoinPath(platform::JoinPath(root_.path(), "T5013"), "2020"), "100.S20")));
  // Set to another type than the one asked for, so that the 4 found after the call can only come
  // from its argument.
  Ctx().taxType = 1;
  EXPECT_EQ(KVWFlat_IsActivePlan2(root_.path().c_str(), "pass", kHead, kHead, 4, 2, kYear), 1);
  EXPECT_EQ(Ctx().taxType, 4);  // the arguments' type and root stay the library's
  // Plan 1 has no record in a family that can be read, which gives 0. The -1 above stands for a
  // family that could not be read with the key.
  EXPECT_EQ(KVWFlat_IsActivePlan2(root_.path().c_str(), "pass", kHead, kHead, 4, 1, kYear), 0);
  EXPECT_EQ(g_pCEncrypt, mine);

  // Without a scrambler before, the derived one stays for the process.
  KVFlat_Close();
  // The Close above left no scrambler to put back. The pointer in mine is not used from here on.
  EXPECT_EQ(KVWFlat_IsActivePlan2(root_.path().c_str(), "pass", kHead, kHead, 4, 0, kYear), 1);
  ASSERT_NE(g_pCEncrypt, nullptr);
  EXPECT_EQ(g_pCEncrypt->Checksum(), derived.Checksum());
  KVFlat_Close();  // deletes the derived one as the library's own
  EXPECT_EQ(g_pCEncrypt, nullptr);
  // The fixture's destructor closes the library once more, so it is initialised again with the
  // same values first.
  FlatInit_t init = root_.init();
  ASSERT_EQ(KVFlat_Init(&init), 1);
}

TEST_F(FlatQueryTest, PathsAndSettings) {
  char path[300];
  ASSERT_TRUE(KVWFlat_GetFilePath(path, sizeof path, kDep1, 0));
  // The year 0 passed above stands for the library's own year, hence the path for kYear; 2019
  // below is taken as given.
  std::string want = root_.family().PathOf(kDep1, kYear);
  EXPECT_EQ(path, want);  // without a client database the id names the file
  ASSERT_TRUE(KVWFlat_GetFilePath(path, sizeof path, kHead, 2019));
  EXPECT_EQ(path, root_.family().PathOf(kHead, 2019));
  // The smallest sufficient size is the path's length plus one for the NUL; one byte less must be
  // refused and not cut the path short.
  const int exact = static_cast<int>(want.size()) + 1;
  EXPECT_TRUE(KVWFlat_GetFilePath(path, exact, kDep1, 0));
  EXPECT_FALSE(KVWFlat_GetFilePath(path, exact - 1, kDep1, 0));
  EXPECT_FALSE(KVWFlat_GetFilePath(nullptr, 100, kDep1, 0));
  // Type 5 is not a valid type, so no path can be built. It is set back to 1 because the settings
  // checked below must show that value.
  Ctx().taxType = 5;
  EXPECT_FALSE(KVWFlat_GetFilePath(path, sizeof path, kDep1, 0));
  Ctx().taxType = 1;

  char root[300];
  int year = 0, type = 0;
  EXPECT_TRUE(KVWFlat_GetDatabaseParams(root, sizeof root, &year, &type));
  EXPECT_EQ(root, root_.path());
  EXPECT_EQ(year, kYear);
  EXPECT_EQ(type, 1);
  const int length = static_cast<int>(root_.path().size());
  // The root needs two bytes more than its length: a root of 20 characters is refused at 21 and
  // accepted at 22. Null year and type pointers are allowed and simply not filled.
  EXPECT_TRUE(KVWFlat_GetDatabaseParams(root, length + 2, nullptr, nullptr));
  std::strcpy(root, "junk");
  EXPECT_FALSE(KVWFlat_GetDatabaseParams(root, length + 1, &year, &type));
  EXPECT_STREQ(root, "");
  EXPECT_FALSE(KVWFlat_GetDatabaseParams(nullptr, 0, &year, &type));

  int first = 0, last = 0;
  EXPECT_TRUE(GetYearRange(&first, &last));
  // The range runs from two years before the library's year to one year after it: 2018 to 2021 for
  // 2020.
  EXPECT_EQ(first, kYear - 2);
  EXPECT_EQ(last, kYear + 1);
  EXPECT_FALSE(GetYearRange(nullptr, &last));
}

TEST(FlatIsInactiveTest, StatusBitsZeroAndOne) {
  SumRec_t rec{};
  EXPECT_FALSE(IsInactive(&rec));
  // Bits are counted from the top: bit 0 is 0x80000000 and bit 1 is 0x40000000. Either one alone
  // is enough.
  for (uint32_t status : {0x80000000u, 0x40000000u, 0xC0000000u}) {
    rec.clientStatus = status;
    EXPECT_TRUE(IsInactive(&rec));
  }
  // The other 30 bits are set and the top two clear, so a test for any nonzero status would fail
  // here.
  rec.clientStatus = 0x3FFFFFFFu;
  EXPECT_FALSE(IsInactive(&rec));
  EXPECT_FALSE(IsInactive(nullptr));
}

// --- the client search, on the own engine and the external record manager

class FlatSearchTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.ok()); }
  // A client with the SIN and a summary record carrying the client code.
  void AddClient(int32_t id, int32_t sin, const char* code) {
    KvDbRec_t r = testing::Client(id, 1, id, kYear);
    r.sin = sin;
    ASSERT_EQ(db_.Store(r), 0);
    if (code == nullptr) return;
    CSumRec rec(&r);
    SetSumText(rec.GetSumRec(), 15, code);
    int err = 0;
    ASSERT_TRUE(db_.sums().GetSumFile(kYear, true)->Write(&rec, &err));
  }
  std::vector<int32_t> Find(int32_t sin, const char* code, int capacity, int* result) {
    // One element more than the capacity passed on, filled with -7, to catch a write past the end.
    std::vector<int32_t> ids(static_cast<size_t>(capacity) + 1, -7);
    // Starts at -1 so that a count left unset cannot pass for an empty list: the resize below
    // would throw.
    int count = -1;
    *result =
        KVWFlat_FindClientIDsMatchingSinAndClientcode(sin, code, ids.data(), capacity, &count);
    EXPECT_EQ(ids[static_cast<size_t>(capacity)], -7);  // nothing past the capacity
    ids.resize(static_cast<size_t>(count));
    return ids;
  }
  testing::ClientDbRoot db_{GetParam(), 1, kYear};
};

TEST_P(FlatSearchTest, ListsBySinAndClientCode) {
  constexpr int32_t kSin = 123456789;
  // 201 and 202 are longer than the code searched for, 203 and 205 equal it, 204 differs only in
  // case, and 206 has the code under another SIN.
  AddClient(201, kSin, "CODE-ABCDEFGH-1");
  AddClient(202, kSin, "CODE-ABCDEFGH-2");
  AddClient(203, kSin, "CODE-ABCDEFGH");
  AddClient(204, kSin, "code-abcdefgh");
  AddClient(205, kSin, "CODE-ABCDEFGH");
  AddClient(206, 987654321, "CODE-ABCDEFGH");
  int result = 0;
  // No code: every id of the SIN, and a full list ends the search.
  EXPECT_EQ(Find(kSin, nullptr, 10, &result), (std::vector<int32_t>{201, 202, 203, 204, 205}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Find(kSin, "", 2, &result), (std::vector<int32_t>{201, 202}));
  EXPECT_EQ(result, KVFLAT_SEARCH_FULL);
  // Prefix matches until the first exact one, which restarts the list (even a
  // full one); then only exact matches.
  EXPECT_EQ(Find(kSin, "CODE-ABCDEFGH", 10, &result), (std::vector<int32_t>{203, 205}));
  EXPECT_EQ(result, 0);
  // With room for two, 201 and 202 fill the list, then the exact 203 empties it and 205 follows.
  // The earlier full state must not end the search or remain in the result.
  EXPECT_EQ(Find(kSin, "CODE-ABCDEFGH", 2, &result), (std::vector<int32_t>{203, 205}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Find(kSin, "CODE-ABCDEFGH-2", 1, &result), (std::vector<int32_t>{202}));
  EXPECT_EQ(result, 0);
  // No code ends in -9, so the list stays with those that agree in their leading characters. 203
  // and 205 are shorter than the text searched for and still count.
  EXPECT_EQ(Find(kSin, "CODE-ABCDEFGH-9", 10, &result), (std::vector<int32_t>{201, 202, 203, 205}));
  // Case matters: 205, which comes after the exact 204, is not taken.
  EXPECT_EQ(Find(kSin, "code-abcdefgh", 10, &result), (std::vector<int32_t>{204}));
  EXPECT_EQ(Find(111111111, nullptr, 10, &result), (std::vector<int32_t>{}));
  EXPECT_EQ(result, 0);
  // Bad arguments and no database.
  int32_t ids[4];
  // Starts at 9 to show that a refused call still sets the count to 0.
  int count = 9;
  EXPECT_EQ(KVWFlat_FindClientIDsMatchingSinAndClientcode(0, nullptr, ids, 4, &count), -2);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(KVWFlat_FindClientIDsMatchingSinAndClientcode(kSin, nullptr, nullptr, 4, &count), -2);
  EXPECT_EQ(KVWFlat_FindClientIDsMatchingSinAndClientcode(kSin, nullptr, ids, 0, &count), -2);
  EXPECT_EQ(KVWFlat_FindClientIDsMatchingSinAndClientcode(kSin, nullptr, ids, 4, nullptr), -2);
  // The pointer is taken away for one call only and put back before the fixture is torn down.
  CKvDb* db = g_pCKvDb;
  g_pCKvDb = nullptr;
  EXPECT_EQ(KVWFlat_FindClientIDsMatchingSinAndClientcode(kSin, nullptr, ids, 4, &count), -3);
  g_pCKvDb = db;
}

INSTANTIATE_TEST_SUITE_P(BothRecordManagers, FlatSearchTest,
                         ::testing::Values(recmgr::kFormatEngine, recmgr::kFormatRecordManager),
                         [](const ::testing::TestParamInfo<int>& p) {
                           // Names the test after the engine, so a failure tells which record
                           // manager it belongs to.
                           return std::string(testing::EngineName(p.param));
                         });

}  // namespace
}  // namespace kvw
