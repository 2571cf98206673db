/*
 * Exercises CMemRecPerm against a test family file: how the fixed part is built from a client
 * record, what a read fills in, and how the data flows back into the client record. Each test gets
 * its own fixture, whose owner object plays the member, and steers results by changing that
 * owner's fields before a read. Data goes in through Set or a committed section and comes out
 * through Get. A record with nothing stored is built during Get, turns dirty there and reaches the
 * file only through Commit.
 */
#include "member/mem_rec_perm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "member/bytes.h"
#include "member/mem_rec_test_util.h"

namespace {

namespace perm = kvw::perm;
using kvw::bytes::GetI32;
using kvw::bytes::PutI32;
using kvw::testing::OwnerFixture;

// The client type sits in yearInfo from bit 12 up, so type 3 becomes 0x3000. File number 500
// differs from client number 501, which lets a test tell a family link from the member's own
// number.
KvDbRec_t ClientRecord(unsigned type) {
  KvDbRec_t r{};
  r.clientId = 501;
  std::memcpy(r.acct, "AB12", 4);
  std::memcpy(r.name.person.surname, "Tremblay", 8);
  std::memcpy(r.name.person.givenName, "Marie-Eve", 9);
  r.name.person.nameTail = 'X';
  r.fileId = 500;
  r.sin = 123456789;
  r.keyDate = 19800704;
  r.sumRecSeqNum = 77;
  r.createTime = 1600000000;
  r.aux16 = 0x0102;
  r.yearInfo = static_cast<uint16_t>(type << 12);
  return r;
}

std::string Text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class PermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.owner.has_client_ = true;
    fx.owner.client_ = ClientRecord(1);
    fx.owner.client_number_ = 501;
  }
  // The tax type lives in a context that outlasts the fixture. Without the reset, a test that sets
  // it to 2 would change what later tests find at offsets 68 and 82.
  void TearDown() override { kvw::ResetContextForTesting(); }

  // An empty vector stands for a failed Get, so check the size before indexing into the result. On
  // success the vector is cut to the length that Get reported.
  std::vector<uint8_t> Read(CMemRecPerm& p, unsigned capacity = 16150) {
    std::vector<uint8_t> out(capacity);
    unsigned got = 0;
    if (!p.Get(out.data(), capacity, &got)) return {};
    out.resize(got);
    return out;
  }

  OwnerFixture fx;
};

TEST_F(PermTest, BuildFromClientRecordLayout) {
  uint8_t out[150];
  fx.owner.client_ = ClientRecord(3);
  perm::BuildFromClientRecord(fx.owner.client_, true, out);
  EXPECT_EQ(GetI32(out + 0), 501);
  EXPECT_EQ(Text(out + 4, 4), "AB12");
  // The expected string is given its length, 10, because a bare literal would end at the first NUL
  // and the padding after the eight letters would go unchecked.
  EXPECT_EQ(Text(out + 8, 10), std::string("Tremblay\0\0", 10));
  // The name tail is the tenth character of the given name: nine bytes of "Marie-Eve", then 'X'.
  EXPECT_EQ(Text(out + 38, 10), "Marie-EveX");
  EXPECT_EQ(GetI32(out + 68), 0);
  EXPECT_EQ(GetI32(out + 72), 500) << "a dependant links to the family file number";
  EXPECT_EQ(GetI32(out + 76), 1600000000);
  EXPECT_EQ(kvw::bytes::GetU16(out + 80), 0x0102);
  EXPECT_EQ(Text(out + 82, 11), "123-456-789");
  EXPECT_EQ(out[93], 0);
  // keyDate holds year, month and day as one decimal number, so 19800704 is written out as
  // "04-07-1980".
  EXPECT_EQ(Text(out + 94, 10), "04-07-1980");
  EXPECT_EQ(GetI32(out + 120), 1);

  fx.owner.client_ = ClientRecord(2);
  // The buffer still holds the type 3 result, so the zeros expected at 72 and 120 show that the
  // build overwrites the earlier 500 and 1. For type 2 the family file number goes to 68 instead.
  perm::BuildFromClientRecord(fx.owner.client_, false, out);
  EXPECT_EQ(GetI32(out + 68), 500);
  EXPECT_EQ(GetI32(out + 72), 0);
  EXPECT_EQ(GetI32(out + 120), 0);

  // Corporations: the business number, and the entity name kept whole.
  kvw::Ctx().taxType = 2;
  KvDbRec_t corp = ClientRecord(1);
  std::memcpy(corp.name.entityName, "ACME HOLDINGS LIMITE", 20);
  corp.sin = 888777666;
  perm::BuildFromClientRecord(corp, false, out);
  EXPECT_EQ(Text(out + 82, 11), "888777666RC");
  EXPECT_EQ(Text(out + 8, 20), "ACME HOLDINGS LIMITE");
  EXPECT_EQ(GetI32(out + 68), 19800704) << "the entity's date, which refreshes keyDate";
  KvDbRec_t back = corp;
  // The name is blanked so that the match below can come only from the permanent record, whose two
  // name fields are joined again into 20 bytes.
  std::memset(back.name.entityName, 0, 20);
  CMemRecPerm p(&fx.owner, &corp);
  p.Set(out, 150, false);
  bool changed = false;
  ASSERT_TRUE(p.UpdateDbRec(&back, &changed, nullptr));
  EXPECT_EQ(std::string(back.name.entityName, 20), "ACME HOLDINGS LIMITE");
}

TEST_F(PermTest, MissingRecordIsBuiltFromTheClientRecordAndDirty) {
  CMemRecPerm p(&fx.owner, &fx.owner.client_);
  EXPECT_FALSE(p.IsDirty());
  EXPECT_FALSE(p.IsLoaded()) << "seeded, not loaded";
  const std::vector<uint8_t> got = Read(p);
  ASSERT_EQ(got.size(), 150u);
  EXPECT_EQ(GetI32(got.data() + 120), 1);
  // The read itself made the record dirty, because it had to build one. That is what lets the
  // Commit below write it, as a clean record has nothing to write.
  EXPECT_TRUE(p.IsDirty());
  EXPECT_EQ(GetI32(got.data() + 0), 501);
  EXPECT_EQ(Text(got.data() + 110, 2), "01");
  EXPECT_EQ(p.GetSumRecSeqNum(), 77);

  // Committed, it is read back instead of being built again.
  ASSERT_TRUE(p.Commit());
  // A second object holds none of the first one's data. Staying clean after the read shows that it
  // found the stored section, since building the record again would have made it dirty.
  CMemRecPerm again(&fx.owner, &fx.owner.client_);
  const std::vector<uint8_t> reread = Read(again);
  EXPECT_EQ(reread, got);
  EXPECT_FALSE(again.IsDirty());

  fx.owner.has_client_ = false;
  CMemRecPerm orphan(&fx.owner, nullptr);
  // The member changes after the constructor ran, so the record has to ask its owner at the time
  // of the read. With neither a stored section nor a client record there is nothing to build from,
  // and Get fails.
  fx.owner.member_ = 2;  // nothing stored for member 2
  EXPECT_TRUE(Read(orphan).empty());
}

// A stored record must never be replaced because the caller's buffer is too small.
TEST_F(PermTest, ShortBufferDoesNotRebuildTheStoredRecord) {
  std::vector<uint8_t> stored = kvw::testing::KeywordRecord(150, {{1016, "long value"}});
  CMemRecPerm p(&fx.owner, &fx.owner.client_);
  p.Set(stored.data(), static_cast<unsigned>(stored.size()), true);
  ASSERT_TRUE(p.Commit());

  CMemRecPerm reader(&fx.owner, &fx.owner.client_);
  // 150 bytes hold the fixed part but not the keyword entry behind it, so Get fails on capacity
  // alone. Treating that failure as a missing record would build a new one, and the next Commit
  // would lose the keywords.
  std::vector<uint8_t> small(150);
  unsigned got = 0;
  EXPECT_FALSE(reader.Get(small.data(), 150, &got));
  EXPECT_FALSE(reader.IsDirty());
  EXPECT_EQ(reader.GetRecLen(), stored.size());

  // Nor because it cannot be read.
  const int section = g_pCSectionMap->GetSection(1, 1, 0);
  std::vector<uint8_t> garbage = kvw::testing::NoiseBytes(200);
  garbage[6] = 1;
  ASSERT_TRUE(fx.owner.file().WriteSection(section, garbage.data(), 200));
  kvw::testing::MessageRecorder messages;
  CMemRecPerm damaged(&fx.owner, &fx.owner.client_);
  EXPECT_TRUE(Read(damaged).empty());
  EXPECT_EQ(messages.messages.size(), 1u);
  EXPECT_FALSE(damaged.IsDirty());
  // Commit succeeds because the record is clean and there is nothing to write. The damaged 200
  // bytes therefore stay in the file.
  EXPECT_TRUE(damaged.Commit());
  EXPECT_EQ(fx.owner.file().GetSectionLength(section), 200u);
}

// What every read fills in, by client type.
TEST_F(PermTest, ReadFillsInTheMembersFields) {
  struct Case {
    const char* name;
    unsigned type;
    const char* code701;
    int32_t head;
    int32_t spouse;
    const char* relation;
    int32_t link68;
    int32_t link72;
    uint8_t member_type;
  };
  // Stored links start out as 68 and 72, their own offsets, so these numbers in the link columns
  // mean the field was left alone. A type 4 dependant links to spouse 600; with no spouse it falls
  // back to head 500 and its member type becomes 3; with neither, both links and type 4 stay.
  const Case cases[] = {
      {"spouse with code 07", 2, "07", 500, 0, "15", 500, 0, 2},
      {"spouse with code 02", 2, "02", 500, 0, "02", 500, 0, 2},
      {"dependant of the head", 3, "00", 500, 0, "xx", 0, 500, 3},
      {"dependant of the spouse", 4, "00", 500, 600, "xx", 68, 600, 4},
      {"dependant of the spouse, no spouse", 4, "00", 500, 0, "xx", 68, 500, 3},
      {"dependant of the spouse, nobody", 4, "00", 0, 0, "xx", 68, 72, 4},
      {"head", 1, "00", 500, 0, "01", 0, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stored(150, 0);
    PutI32(stored.data() + 68, 68);
    PutI32(stored.data() + 72, 72);
    std::memcpy(stored.data() + 104, c.code701, 2);
    std::memcpy(stored.data() + 110, "xx", 2);
    // The owner's client type decides the outcome: the client record passed to the constructor is
    // type 1 in each of these cases.
    fx.owner.client_type_ = c.type;
    fx.owner.head_ = c.head;
    fx.owner.spouse_ = c.spouse;
    CMemRecPerm p(&fx.owner, &fx.owner.client_);
    p.Set(stored.data(), 150, false);
    const std::vector<uint8_t> got = Read(p);
    ASSERT_EQ(got.size(), 150u) << c.name;
    EXPECT_EQ(Text(got.data() + 110, 2), c.relation) << c.name;
    EXPECT_EQ(GetI32(got.data() + 68), c.link68) << c.name;
    EXPECT_EQ(GetI32(got.data() + 72), c.link72) << c.name;
    EXPECT_EQ(got[132], c.member_type) << c.name;
    // The account is filled in by the read, as the stored bytes are zero and the client record
    // says "AB12".
    EXPECT_EQ(Text(got.data() + 4, 4), "ACCT") << c.name;
    EXPECT_EQ(GetI32(got.data() + 0), 501) << c.name;
  }
  // A short stored record comes back as a plain read gives it, without filling in.
  CMemRecPerm short_rec(&fx.owner, &fx.owner.client_);
  std::vector<uint8_t> shorter(100, 9);
  short_rec.Set(shorter.data(), 100, false);
  // A plain read clears the first four bytes, and the other 96 must still be 9.
  std::fill(shorter.begin(), shorter.begin() + 4, 0);
  EXPECT_EQ(Read(short_rec), shorter);
}

TEST_F(PermTest, EntityDateStaysForCorporations) {
  kvw::Ctx().taxType = 2;
  std::vector<uint8_t> stored(150, 0);
  // For a T1 head the read sets these four bytes to 0. Under tax type 2 they hold a date, which
  // must survive.
  PutI32(stored.data() + 68, 20240131);
  CMemRecPerm p(&fx.owner, &fx.owner.client_);
  p.Set(stored.data(), 150, false);
  EXPECT_EQ(GetI32(Read(p).data() + 68), 20240131);
}

TEST_F(PermTest, FixedLengthFieldData) {
  std::vector<uint8_t> stored(150, 0);
  std::memcpy(stored.data() + 8, "Smith   ", 8);
  std::memcpy(stored.data() + 82, "123-456-789", 11);
  std::memcpy(stored.data() + 104, "07", 2);
  stored[106] = '2';
  stored[107] = 'Y';
  std::memcpy(stored.data() + 108, "00", 2);
  std::memcpy(stored.data() + 110, " 5", 2);
  stored[124] = '3';
  struct Case {
    int code;
    const char* want;
  };
  // Blanks at the end of a name are dropped, "07" and " 5" lose their first character, and "00"
  // becomes empty. Code 706 gives an empty text for a stored '3' but "1" for a stored '1', as
  // checked at the end.
  const Case cases[] = {{102, "Smith"}, {107, "123-456-789"}, {701, "7"}, {702, "2"},
                        {703, ""},      {704, "Y"},           {705, "5"}, {706, ""}};
  CMemRecPerm p(&fx.owner, &fx.owner.client_);
  p.Set(stored.data(), 150, false);
  for (const Case& c : cases) {
    char out[40] = "garbage";
    ASSERT_TRUE(p.GetFixedLengthFieldData(c.code, out, sizeof out)) << c.code;
    EXPECT_STREQ(out, c.want) << c.code;
  }
  // Four bytes take three characters and the terminator; a cut text still counts as success.
  char small[4];
  ASSERT_TRUE(p.GetFixedLengthFieldData(102, small, sizeof small));
  EXPECT_STREQ(small, "Smi");
  EXPECT_TRUE(p.GetFixedLengthFieldData(102, nullptr, 0));
  char out[8];
  EXPECT_FALSE(p.GetFixedLengthFieldData(999, out, sizeof out));
  stored[124] = '1';
  p.Set(stored.data(), 150, false);
  ASSERT_TRUE(p.GetFixedLengthFieldData(706, out, sizeof out));
  EXPECT_STREQ(out, "1");
}

TEST_F(PermTest, UpdateDbRecDerivesTheClientType) {
  struct Case {
    const char* name;
    uint8_t member_type;
    int32_t link68;
    int32_t link72;
    int32_t file_id;
    unsigned want_type;
    bool result;
  };
  // A stored member type wins over the links. Without one, the link at 72 is compared with the
  // file number: 500 against 500 gives type 3, 600 against 500 gives type 4.
  const Case cases[] = {
      {"member type stored", 2, 0, 0, 500, 2, true},
      {"no links: head", 0, 0, 0, 500, 1, true},
      {"spouse link only", 0, 500, 0, 500, 2, true},
      {"dependant of the head", 0, 0, 500, 500, 3, true},
      {"dependant of someone else", 0, 0, 600, 500, 4, true},
      {"no family file number", 0, 0, 600, 0, 3, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stored(150, 0);
    stored[132] = c.member_type;
    PutI32(stored.data() + 68, c.link68);
    PutI32(stored.data() + 72, c.link72);
    CMemRecPerm p(&fx.owner, &fx.owner.client_);
    p.Set(stored.data(), 150, false);
    KvDbRec_t rec = ClientRecord(1);
    rec.fileId = c.file_id;
    bool changed = false;
    EXPECT_EQ(p.UpdateDbRec(&rec, &changed, nullptr), c.result) << c.name;
    EXPECT_EQ((rec.yearInfo >> 12) & 7u, c.want_type) << c.name;
    // This holds for the refused case too: the type is already written to the client record when
    // the call returns false, so a caller must not take false to mean an untouched record.
    EXPECT_TRUE(changed) << c.name;
  }
}

TEST_F(PermTest, UpdateDbRecCopiesTheIdentification) {
  std::vector<uint8_t> stored(150, 0);
  std::memcpy(stored.data() + 4, "ZZ99", 4);
  std::memcpy(stored.data() + 8, "Gagnon-Lefebvre", 15);
  std::memcpy(stored.data() + 38, "Jean-Sebastien", 14);
  std::memcpy(stored.data() + 82, "046-454-286", 11);
  std::memcpy(stored.data() + 94, "31-12-1975", 10);
  std::memcpy(stored.data() + 104, "05", 2);
  stored[124] = '1';
  stored[132] = 1;
  PutI32(stored.data() + 76, 1234);
  CMemRecPerm p(&fx.owner, &fx.owner.client_);
  p.Set(stored.data(), 150, false);
  KvDbRec_t rec = ClientRecord(1);
  bool changed = false;
  ASSERT_TRUE(p.UpdateDbRec(&rec, &changed, nullptr));
  EXPECT_EQ(std::string(rec.acct, 4), "ZZ99");
  // The client record's name fields are shorter than the 30 bytes here: 15 letters are cut to 10,
  // and 14 to 9.
  EXPECT_EQ(std::string(rec.name.person.surname, 10), "Gagnon-Lef");
  EXPECT_EQ(std::string(rec.name.person.givenName, 9), "Jean-Seba");
  EXPECT_EQ(rec.name.person.nameTail, 'X') << "the name tail is not the library's";
  // The leading zero of "046-454-286" disappears in the number; the text form has to supply it
  // again.
  EXPECT_EQ(rec.sin, 46454286);
  EXPECT_EQ(rec.keyDate, 19751231);
  EXPECT_EQ(rec.statusFlags & 0x8001, 0x8001);
  EXPECT_EQ(rec.createTime, 1234);
  // A zero in the permanent record replaces the 0x0102 the client record had; it is not taken as
  // absent.
  EXPECT_EQ(rec.aux16, 0);

  // Unchanged data reports no change.
  ASSERT_TRUE(p.UpdateDbRec(&rec, &changed, nullptr));
  EXPECT_FALSE(changed);

  CMemRecPerm short_rec(&fx.owner, &fx.owner.client_);
  // One byte less than the fixed part is already too short.
  short_rec.Set(stored.data(), 149, false);
  EXPECT_FALSE(short_rec.UpdateDbRec(&rec, &changed, nullptr));
}

TEST_F(PermTest, CopyFromKeepsItsParentAndBecomesDirty) {
  kvw::testing::TestOwner other(fx.dir.Sub("200.P24"), 2);
  CMemRecPerm source(&fx.owner, &fx.owner.client_);
  std::vector<uint8_t> stored = kvw::testing::KeywordRecord(150, {{1016, "v"}}, 1);
  source.Set(stored.data(), static_cast<unsigned>(stored.size()), false);
  CMemRecPerm copy(&other, &fx.owner.client_);
  ASSERT_TRUE(copy.CopyFrom(&source));
  EXPECT_EQ(copy.GetOwner(), &other);
  EXPECT_EQ(copy.GetRecId(), 1);
  // The copy is dirty although the source was clean, because the other member's file does not hold
  // these bytes yet.
  EXPECT_TRUE(copy.IsDirty());
  EXPECT_EQ(std::vector<uint8_t>(copy.Data(), copy.Data() + copy.GetRecLen()), stored);
  EXPECT_FALSE(copy.Renumber(1, 2));
}

}  // namespace
