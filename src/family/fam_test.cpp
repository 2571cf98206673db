/*
 * Exercises the in-memory family, CFam, without a client database or family files: the orders in
 * which members are walked, lookups by role and id, adding, copying, and the byte layout of the
 * family record. Most tests build a small family from client records and walk it with the
 * fixture's Ids helper, so an expected result is simply a list of client ids. The record tests
 * serialize a family, change chosen bytes and load the result into an empty CFam. They depend on
 * fixed offsets, so a change to the record layout has to be matched here.
 */
#include "family/fam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/family_record.h"
#include "family/family_testing.h"
#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"

namespace kvw {
namespace {

using testing::Client;
using testing::FamilyRecord;
using testing::PlainFamily;

constexpr int kYear = 2020;
// Member headers follow each other without gaps, so the header in slot i starts at kMembersOffset
// + i * kMember.
constexpr unsigned kMember = CFamMem::kSerializeLength;
// Offset of the first member header's client record in a family record.
constexpr unsigned kFirstClient = famrec::kMembersOffset + CFamMem::kClientRecordOffset;

// The context is process-wide state, so it is reset both before and after each test to keep one
// test's settings from reaching the next.
class FamTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetContextForTesting(); }
  void TearDown() override { ResetContextForTesting(); }

  // Head (slot 0), head's dependant (1), spouse (2), spouse's dependant (3).
  static std::unique_ptr<CFam> FourMembers(bool spouseActive = true) {
    // Client takes the id, client type, family file id and year. Types 1 to 4 are head, spouse,
    // head's dependant and spouse's dependant. The spouse is stored behind the first dependant so
    // that slot order differs from an order that puts the spouse second.
    return PlainFamily({Client(10, 1, 10, kYear), Client(11, 3, 10, kYear),
                        Client(12, 2, 10, kYear, spouseActive), Client(13, 4, 10, kYear)},
                       kYear);
  }
  static std::vector<int32_t> Ids(CFam& fam, int kind) {
    std::vector<int32_t> ids;
    FamPos_t pos;
    for (CFamMem* m = fam.GetFirst(kind, &pos); m != nullptr; m = fam.GetNext(&pos)) {
      ids.push_back(m->GetClientId());
      // A correct walk yields at most 30 members, so stopping at 41 turns a walk that never ends
      // into a failed comparison instead of a hang.
      if (ids.size() > 40) break;
    }
    return ids;
  }
};

TEST_F(FamTest, OrderKinds) {
  auto fam = FourMembers();
  EXPECT_EQ(Ids(*fam, 0), (std::vector<int32_t>{10, 11, 12, 13}));
  // Kind 1 puts the spouse straight after the head and the dependants behind both, where kind 0
  // puts the head's dependants before the spouse. A negative kind gives the exact reverse of its
  // positive one.
  EXPECT_EQ(Ids(*fam, 1), (std::vector<int32_t>{10, 12, 11, 13}));
  EXPECT_EQ(Ids(*fam, -1), (std::vector<int32_t>{13, 11, 12, 10}));
  EXPECT_EQ(Ids(*fam, 5), (std::vector<int32_t>{10, 11, 12, 13}));
  EXPECT_EQ(Ids(*fam, -5), (std::vector<int32_t>{13, 12, 11, 10}));
}

TEST_F(FamTest, RolesAndLookups) {
  auto fam = FourMembers();
  EXPECT_EQ(fam->GetHH()->GetClientId(), 10);
  EXPECT_EQ(fam->GetSps()->GetClientId(), 12);
  int cursor = 0;
  EXPECT_EQ(fam->GetHHDepFirst(&cursor)->GetClientId(), 11);
  // The cursor holds the slot where the search goes on: client 11 was found in slot 1, so it is
  // now 2.
  EXPECT_EQ(cursor, 2);
  EXPECT_EQ(fam->GetHHDepNext(&cursor), nullptr);
  EXPECT_EQ(fam->GetSpsDepFirst(&cursor)->GetClientId(), 13);
  int32_t id = 0;
  EXPECT_TRUE(fam->GetFamilyHeadId(&id));
  EXPECT_EQ(id, 10);
  EXPECT_TRUE(fam->GetFamilySpouseId(&id));
  EXPECT_EQ(id, 12);
  EXPECT_EQ(fam->GetMemberById(13)->GetClientId(), 13);
  EXPECT_EQ(fam->GetMemberById(0), nullptr);
  EXPECT_EQ(fam->GetMemberById(99), nullptr);
  EXPECT_TRUE(fam->AccessClientId(11, false));
  EXPECT_FALSE(fam->AccessClientId(99, true));

  CFam empty;
  EXPECT_FALSE(empty.GetFamilyHeadId(&id));
  // The id still held 12 from the spouse lookup, so the 0 shows that a failed lookup clears the
  // output.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(empty.GetHH(), nullptr);
}

TEST_F(FamTest, InactiveMembersAreLeftOutOfIterationWhenAsked) {
  auto fam = FourMembers(/*spouseActive=*/false);
  EXPECT_EQ(fam->GetSps(), nullptr) << "only an active spouse counts";
  fam->SetIncludeInactiveInGet(false);
  EXPECT_EQ(Ids(*fam, 0), (std::vector<int32_t>{10, 11, 13}));
  // The count and AccessClientId take their own flag for inactive members and do not follow the
  // setting made above.
  EXPECT_EQ(fam->GetMemberCount(true), 4u);
  EXPECT_EQ(fam->GetMemberCount(false), 3u);
  EXPECT_FALSE(fam->AccessClientId(12, false));
  EXPECT_TRUE(fam->AccessClientId(12, true));
  // After a sort, positions behind the members that passed yield nothing, not
  // a member a second time.
  ASSERT_TRUE(fam->SortFamilyMembers(0));
  EXPECT_EQ(fam->GetMember(2)->GetClientId(), 13);
  EXPECT_EQ(fam->GetMember(3), nullptr);
  EXPECT_EQ(Ids(*fam, 0), (std::vector<int32_t>{10, 11, 13}));
}

TEST_F(FamTest, AddRefusesAFullFamilyAndDuplicateIds) {
  CFam fam;
  fam.SetTaxYear(kYear);
  for (int i = 0; i < 30; ++i) {
    // A successful add hands the member to the family. After a refusal the caller still owns it,
    // which is why the members expected to be refused below sit in a unique_ptr and are passed
    // with get().
    auto* m = new CFamMem(kYear);
    ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m)) << i;  // client id 0 may repeat
  }
  auto extra = std::make_unique<CFamMem>(kYear);
  EXPECT_FALSE(fam.AddMemberAndTakeOwnership(extra.get()));
  EXPECT_EQ(fam.GetMemberCount(true), 30u);
  EXPECT_FALSE(fam.AddMemberAndTakeOwnership(nullptr));

  auto two = PlainFamily({Client(10, 1, 10, kYear)}, kYear);
  KvDbRec_t again = Client(10, 3, 10, kYear);
  CKvDbRec rec(&again);
  auto dup = std::make_unique<CFamMem>(&rec, kYear);
  EXPECT_FALSE(two->AddMemberAndTakeOwnership(dup.get()));
  // The temporary family that owns member 11 is destroyed at the end of this statement.
  EXPECT_TRUE(two->AddMemberNoTakeOwnership(FourMembers()->GetMemberById(11)));
  EXPECT_EQ(two->GetMemberCount(true), 2u);
}

// A second head, a second spouse and a member without a client type have no
// place of their own in the head-first order; they still come along.
TEST_F(FamTest, MembersWithoutAPlaceOfTheirOwnAreStillVisitedAndWritten) {
  auto fam =
      PlainFamily({Client(10, 1, 10, kYear), Client(11, 1, 10, kYear), Client(12, 2, 10, kYear),
                   Client(13, 2, 10, kYear), Client(14, 0, 10, kYear)},
                  kYear);
  // The first head and first spouse take their places, then the leftovers 11, 13 and 14 follow in
  // slot order.
  EXPECT_EQ(Ids(*fam, 0), (std::vector<int32_t>{10, 12, 11, 13, 14}));
  EXPECT_EQ(Ids(*fam, 1), (std::vector<int32_t>{10, 12, 11, 13, 14}));
  CFam copy;
  ASSERT_TRUE(copy.CopyFrom(fam.get()));
  EXPECT_EQ(copy.GetMemberCount(true), 5u);
}

TEST_F(FamTest, SerializeAndLoadRoundTrip) {
  auto fam = FourMembers();
  std::vector<uint8_t> record = FamilyRecord(*fam);
  ASSERT_EQ(record.size(), famrec::kMembersOffset + 4 * kMember);
  EXPECT_EQ(record.size(), fam->GetSerializeLength());
  // The length in the header leaves out the 18 header bytes themselves.
  EXPECT_EQ(KVW_FLAT_GetDataLenFromHeader(record.data()), static_cast<int32_t>(record.size() - 18));
  // Four bytes are compared, so the terminating zero after FAM is part of the signature.
  EXPECT_EQ(std::memcmp(record.data() + 18, "FAM", 4), 0);
  EXPECT_EQ(record[22], 1);
  EXPECT_EQ(record[26], 4);
  // The year is stored low byte first: 2020 is 0x07E4, so byte 28 is 0xE4 and byte 29 is 0x07.
  EXPECT_EQ(record[28] | (record[29] << 8), kYear);
  for (size_t i : {size_t{0}, size_t{1}, size_t{6}, size_t{8}, size_t{14}}) EXPECT_EQ(record[i], 0);

  record[30] = 7;  // the family flag travels unchanged
  CFam loaded;
  unsigned used = 0;
  ASSERT_TRUE(loaded.Load(record.data(), static_cast<unsigned>(record.size()), &used));
  EXPECT_EQ(used, record.size());
  EXPECT_EQ(loaded.GetTaxYear(), kYear);
  EXPECT_EQ(loaded.GetFamilyFlag(), 7);
  EXPECT_EQ(Ids(loaded, 0), (std::vector<int32_t>{10, 11, 12, 13}));
  // Member numbers start at 1, so the client in slot 3 has number 4.
  EXPECT_EQ(loaded.GetMemberById(13)->GetMemberNumber(), 4);
  EXPECT_EQ(FamilyRecord(loaded), record);

  std::vector<uint8_t> small(109);
  // A nonzero start value shows that a refused Serialize sets the length to 0.
  unsigned length = 99;
  EXPECT_FALSE(fam->Serialize(small.data(), 109, &length, nullptr));
  EXPECT_EQ(length, 0u);
  // No member header is written cut.
  small.resize(record.size() - 1);
  EXPECT_FALSE(fam->Serialize(small.data(), static_cast<unsigned>(small.size()), &length, nullptr));
  EXPECT_EQ(length, 0u);
}

// Leaving inactive members out of iteration is for callers' walks: the
// family record holds every member, or they would vanish at the next commit.
TEST_F(FamTest, TheFamilyRecordHoldsInactiveMembersToo) {
  auto fam = PlainFamily({Client(10, 1, 10, kYear, false), Client(11, 3, 10, kYear),
                          Client(12, 2, 10, kYear, false)},
                         kYear);
  fam->SetIncludeInactiveInGet(false);
  EXPECT_EQ(Ids(*fam, 0), std::vector<int32_t>{11});
  EXPECT_EQ(fam->GetSerializeLength(), famrec::kMembersOffset + 3 * kMember);
  std::vector<uint8_t> record = FamilyRecord(*fam);
  EXPECT_EQ(record.size(), famrec::kMembersOffset + 3 * kMember);
  EXPECT_EQ(record[26], 3) << "the count says what follows";
  CFam loaded;
  unsigned used = 0;
  ASSERT_TRUE(loaded.Load(record.data(), static_cast<unsigned>(record.size()), &used));
  EXPECT_EQ(Ids(loaded, 0), (std::vector<int32_t>{10, 11, 12}));
  // Serializing has to visit inactive members without leaving the family's own setting changed.
  EXPECT_EQ(Ids(*fam, 0), std::vector<int32_t>{11}) << "the caller's walk is as before";
}

TEST_F(FamTest, LoadRenumbersARecordWhoseFirstMemberHasNumberZero) {
  std::vector<uint8_t> record = FamilyRecord(*FourMembers());
  for (int i = 0; i < 4; ++i)
    std::memset(record.data() + famrec::kMembersOffset + i * kMember, 0, 4);
  // A zero number in the first member alone decides that all are renumbered by slot, so this 9
  // gives way to 3.
  record[famrec::kMembersOffset + 2 * kMember] = 9;  // renumbering ignores what the others carry
  CFam loaded;
  unsigned used = 0;
  ASSERT_TRUE(loaded.Load(record.data(), static_cast<unsigned>(record.size()), &used));
  for (int32_t id = 10; id <= 13; ++id)
    EXPECT_EQ(loaded.GetMemberById(id)->GetMemberNumber(), id - 9);
}

// Family records no writer of ours produces: each case changes the record of a
// four-member family and says what loads.
TEST_F(FamTest, LoadOfBadRecords) {
  const std::vector<uint8_t> good = FamilyRecord(*FourMembers());
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool result;
    std::vector<int32_t> ids;
    int year;
  } cases[] = {
      {"count larger than the bytes", [](auto& r) { r[26] = 200; }, true, {10, 11, 12, 13}, kYear},
      {"count larger, record cut inside a member",
       [](auto& r) {
         // The cut leaves three whole headers and part of a fourth. Loading stops at the last
         // whole one, whatever the count claims.
         r[26] = 5;
         r.resize(r.size() - 100);
       },
       true,
       {10, 11, 12},
       kYear},
      {"count zero", [](auto& r) { r[26] = 0; }, false, {}, kYear},
      {"no member bytes", [](auto& r) { r.resize(110); }, false, {}, kYear},
      {"shorter than the family block", [](auto& r) { r.resize(109); }, false, {}, 0},
      {"bad signature", [](auto& r) { r[20] = 'X'; }, false, {}, 0},
      {"garbage year",
       [](auto& r) {
         // The bytes form 0xFFFE, which is read as a signed 16-bit value and gives -2. The year is
         // not range-checked.
         r[28] = 0xFE;
         r[29] = 0xFF;
       },
       true,
       {10, 11, 12, 13},
       -2},
      {"member of another family file",
       [](auto& r) {
         // The family file id lies 28 bytes into the client record. Slot 2 is client 12, which is
         // dropped because its 77 differs from the first member's 10.
         int32_t other = 77;
         std::memcpy(r.data() + kFirstClient + 2 * kMember + 28, &other, 4);
       },
       true,
       {10, 11, 13},
       kYear},
      {"first member of another family file: the rest follow it",
       [](auto& r) {
         // The first member sets the file id the others must match. It now says 77 while they
         // still say 10, so only client 10 stays.
         int32_t other = 77;
         std::memcpy(r.data() + kFirstClient + 28, &other, 4);
       },
       true,
       {10},
       kYear},
      {"a client id twice",
       [](auto& r) {
         // The client id is at the start of the client record. Slot 1 changes from 11 to 10, and
         // the later duplicate is the one left out.
         int32_t id = 10;
         std::memcpy(r.data() + kFirstClient + kMember, &id, 4);
       },
       true,
       {10, 12, 13},
       kYear},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> record = good;
    c.change(record);
    CFam loaded;
    unsigned used = 0;
    EXPECT_EQ(loaded.Load(record.data(), static_cast<unsigned>(record.size()), &used), c.result)
        << c.what;
    EXPECT_LE(used, record.size()) << c.what;
    EXPECT_EQ(Ids(loaded, 0), c.ids) << c.what;
    // The year is taken before the members are looked at, so a load that fails for want of members
    // still sets it, while a rejected family block leaves it 0.
    EXPECT_EQ(loaded.GetTaxYear(), c.year) << c.what;
  }
  CFam loaded;
  unsigned used = 0;
  EXPECT_FALSE(loaded.Load(nullptr, 500, &used));
  EXPECT_FALSE(loaded.Load(good.data(), static_cast<unsigned>(good.size()), nullptr));
}

TEST_F(FamTest, CopyFromAndTheConstructors) {
  auto fam = FourMembers();
  CFam copy(fam.get());
  EXPECT_EQ(FamilyRecord(copy), FamilyRecord(*fam));
  // Copying a family onto itself must not clear the members before they are read.
  EXPECT_TRUE(copy.CopyFrom(&copy));
  EXPECT_EQ(copy.GetMemberCount(true), 4u);
  // A null source fails and also empties the target, so the old members are gone afterwards.
  EXPECT_FALSE(copy.CopyFrom(nullptr));
  EXPECT_EQ(copy.GetMemberCount(true), 0u);

  KvDbRec_t head = Client(10, 1, 10, kYear);
  CFam one(&head, kYear);
  ASSERT_EQ(one.GetMemberCount(true), 1u);
  EXPECT_EQ(one.GetHH()->GetClientId(), 10);
  EXPECT_EQ(one.GetTaxYear(), kYear);
  CFam::Destroy(nullptr);
  CFam::Destroy(new CFam(fam.get()));
}

}  // namespace
}  // namespace kvw
