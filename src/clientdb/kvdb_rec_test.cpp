#include "clientdb/kvdb_rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exposes the window helpers and lets a test lay out the window directly.
class TestRec : public CKvDbRec {
 public:
  using CKvDbRec::AdjustExistYrStart;
  using CKvDbRec::CKvDbRec;
  using CKvDbRec::GetExistYrIndex;
  using CKvDbRec::GetMaxYr;
  using CKvDbRec::GetMinYr;

  // Window starting at `first`, with the listed years active.
  static KvDbRec_t Window(int first, const std::vector<int>& active) {
    KvDbRec_t r = {};
    r.yearInfo = static_cast<uint16_t>(first - 1996);
    for (int y : active) r.activeYears[y - first] = 1;
    return r;
  }
  std::string Bytes() const {
    std::string s;
    for (uint8_t b : GetKvDbRec()->activeYears) s += char('0' + b);
    return s;
  }
  int Start() const { return GetKvDbRec()->yearInfo & 0x3F; }
};

TEST(KvDbRecLayout, FieldsLandAtTheirStoredOffsetsLittleEndian) {
  KvDbRec_t r = {};
  r.clientId = 0x01020304;
  std::memcpy(r.acct, "AB12", 4);
  std::memcpy(r.name.person.surname, "SMITH", 5);
  std::memcpy(r.name.person.givenName, "JOHN", 4);
  r.fileId = 0x11121314;
  r.sin = 123456789;
  r.keyDate = 19800215;
  r.sumRecSeqNum = 0xA1A2A3A4;
  r.createTime = 0x21222324;
  r.aux16 = 0x3132;
  r.activeYears[0] = 1;
  r.activeYears[15] = 1;
  r.yearInfo = 0x4142;
  r.statusFlags = 0x5152;
  std::memcpy(r.extraText, "EXTRA-TEXT12", 12);

  unsigned char b[90];
  std::memcpy(b, &r, sizeof b);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 4), 4), "AB12");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8), 5), "SMITH");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 18), 4), "JOHN");
  EXPECT_EQ(b[28], 0x14);
  EXPECT_EQ(b[31], 0x11);
  EXPECT_EQ(b[32] | b[33] << 8 | b[34] << 16 | b[35] << 24, 123456789);
  EXPECT_EQ(b[48], 0xA4);
  EXPECT_EQ(b[51], 0xA1);
  EXPECT_EQ(b[52], 0x24);
  EXPECT_EQ(b[56], 0x32);
  EXPECT_EQ(b[58], 1);
  EXPECT_EQ(b[73], 1);
  EXPECT_EQ(b[74], 0x42);
  EXPECT_EQ(b[75], 0x41);
  EXPECT_EQ(b[76], 0x52);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 78), 12), "EXTRA-TEXT12");

  // The entity name of tax types 2-4 is the same 20 bytes.
  std::memcpy(r.name.entityName, "ACME HOLDINGS LIMITE", 20);
  std::memcpy(b, &r, sizeof b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8), 20), "ACME HOLDINGS LIMITE");
}

TEST(KvDbRecLayout, KeysCoverTheRecordAsTheDatabaseCreatesThem) {
  struct Want {
    int position, length;
    unsigned flags;
  };
  // The create-buffer flag values of the client master database.
  const Want want[] = {{1, 4, 4},  {9, 20, 35}, {29, 4, 15}, {33, 4, 15}, {5, 24, 35},
                       {37, 4, 7}, {41, 4, 15}, {45, 4, 15}, {49, 4, 6}};
  ASSERT_EQ(kvw::kKvDbKeys.size(), 9u);
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(kvw::kKvDbKeys[k].key, k);
    EXPECT_EQ(kvw::kKvDbKeys[k].position, want[k].position);
    EXPECT_EQ(kvw::kKvDbKeys[k].length, want[k].length);
    EXPECT_EQ(kvw::kKvDbKeys[k].flags, want[k].flags);
    EXPECT_LE(kvw::kKvDbKeys[k].position - 1 + kvw::kKvDbKeys[k].length, kvw::kKvDbRecordLength);
  }
}

TEST(KvDbRec, ConstructionAndWholeRecord) {
  CKvDbRec byId(42);
  EXPECT_EQ(byId.GetClientId(), 42);
  EXPECT_EQ(byId.GetOriginalClientId(), 42);
  EXPECT_FALSE(byId.IsDirty());

  KvDbRec_t r = {};
  r.clientId = 7;
  r.fileId = 7;
  CKvDbRec fromRec(&r);
  EXPECT_EQ(fromRec.GetOriginalClientId(), 7);
  EXPECT_EQ(std::memcmp(fromRec.GetKvDbRec(), &r, sizeof r), 0);
  fromRec.SetDirty(true);
  CKvDbRec copy(&fromRec);
  EXPECT_TRUE(copy.IsDirty());
  EXPECT_EQ(std::memcmp(copy.GetKvDbRec(), &r, sizeof r), 0);
  CKvDbRec fromNull(static_cast<CKvDbRec*>(nullptr));
  EXPECT_EQ(fromNull.GetClientId(), 0);

  unsigned len = 5;
  char buf[100];
  EXPECT_FALSE(copy.Load(buf, sizeof buf));
  EXPECT_FALSE(copy.Serialize(buf, sizeof buf, &len));
  EXPECT_FALSE(copy.SetKvDbRec(nullptr, 2020));
  (new CKvDbRec(1))->Destroy();
}

TEST(KvDbRec, SettersMarkDirtyExceptTheWindowOnes) {
  CKvDbRec r(5);
  r.SetClientType(0x0A);  // low 3 bits only
  EXPECT_EQ(r.GetClientType(), 2u);
  r.SetActive(true, 2020, false);
  r.SetActiveAllYear(true);
  EXPECT_FALSE(r.IsDirty());

  r.SetSumRecSeqNum(77);
  EXPECT_TRUE(r.IsDirty());
  EXPECT_EQ(+r.GetKvDbRec()->sumRecSeqNum, 77u);

  CKvDbRec removed(5);
  removed.Remove();
  EXPECT_TRUE(removed.IsRemoved());
  EXPECT_TRUE(removed.IsDirty());
  removed.Clean();
  EXPECT_FALSE(removed.IsRemoved());
}

TEST(KvDbRec, Renumber) {
  KvDbRec_t head = {};
  head.clientId = 10;
  head.fileId = 10;
  CKvDbRec r(&head);
  EXPECT_FALSE(r.Renumber(0, 11));
  EXPECT_FALSE(r.Renumber(10, 0));
  EXPECT_FALSE(r.Renumber(10, 10));
  EXPECT_FALSE(r.IsDirty());
  EXPECT_TRUE(r.Renumber(99, 11));  // nothing matches: true, still clean
  EXPECT_FALSE(r.IsDirty());
  EXPECT_TRUE(r.Renumber(10, 11));
  EXPECT_EQ(r.GetClientId(), 11);
  EXPECT_EQ(+r.GetKvDbRec()->fileId, 11);
  EXPECT_EQ(r.GetOriginalClientId(), 10);
  EXPECT_TRUE(r.IsDirty());
}

TEST(KvDbRec, ChangeAcctComparesAndPadsFourCharacters) {
  KvDbRec_t rec = {};
  std::memcpy(rec.acct, "ABCD", 4);
  CKvDbRec r(&rec);
  EXPECT_TRUE(r.ChangeAcct("ABCDEF"));  // same first four
  EXPECT_FALSE(r.IsDirty());
  EXPECT_TRUE(r.ChangeAcct("XY"));
  EXPECT_TRUE(r.IsDirty());
  EXPECT_EQ(std::memcmp(r.GetKvDbRec()->acct, "XY\0\0", 4), 0);
}

TEST(KvDbRec, SetBasicT1FieldsReadsDisplayTexts) {
  struct Case {
    const char* sin;
    int32_t wantSin;
    const char* date;
    int32_t wantDate;
  };
  const Case cases[] = {
      {"123 456 789", 123456789, "15/02/1980", 19800215},
      {"123456789", 123456789, "15021980", 19800215},
      {"123-456-789", 123456789, "15-02-1980", 19800215},
      {"12A", 12, "1980", 0},  // leading digits; a 4-character date is no date
      {"", 0, "", 0},
      {nullptr, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sin != nullptr ? c.sin : "(null)");
    KvDbRec_t rec = {};
    rec.sin = 555;
    rec.keyDate = 555;
    CKvDbRec r(&rec);
    r.SetBasicT1Fields(c.sin, nullptr, c.date, nullptr, nullptr);
    EXPECT_EQ(+r.GetKvDbRec()->sin, c.wantSin);
    EXPECT_EQ(+r.GetKvDbRec()->keyDate, c.wantDate);
    EXPECT_TRUE(r.IsDirty());
  }

  KvDbRec_t rec = {};
  std::memset(rec.name.entityName, 'x', 20);
  std::memset(rec.extraText, 'x', 12);
  CKvDbRec r(&rec);
  r.SetBasicT1Fields(nullptr, "EXTRA TEXT IS LONG", nullptr, "MACDONALD-SMITH", "JO");
  const KvDbRec_t* p = r.GetKvDbRec();
  EXPECT_EQ(std::string(p->name.person.surname, 10), "MACDONALD-");
  EXPECT_EQ(std::string(p->name.person.givenName, 9), std::string("JO\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(p->name.person.nameTail, 'x');  // not written
  EXPECT_EQ(std::string(p->extraText, 12), "EXTRA TEXT I");

  r.SetBasicT1Fields(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(p->name.person.surname, 10), "MACDONALD-");
}

TEST(KvDbRecWindow, IsActiveClampsAndKeeps2011Exception) {
  struct Case {
    int first;
    std::vector<int> active;
    int year;
    bool want;
  };
  const Case cases[] = {
      {2010, {2010}, 2000, true},   // before the window: byte 0
      {2010, {2025}, 2040, true},   // after the window: byte 15
      {2010, {2025}, 2024, false},  // inside
      {2010, {2017}, 2017, true},
      {1996, {2010}, 2011, true},   // byte 15 is 0: 2011 answers from 2010
      {1996, {2010}, 2012, false},  // later years still read byte 15
      {1996, {2011}, 2012, true},
      {1997, {2010}, 2011, false},  // only the first window has the exception
      {1996, {}, 2011, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.year);
    KvDbRec_t rec = TestRec::Window(c.first, c.active);
    TestRec r(&rec);
    EXPECT_EQ(r.IsActive(c.year), c.want);
    EXPECT_EQ(r.GetMinYr(), c.first);
    EXPECT_EQ(r.GetMaxYr(), c.first + 15);
    EXPECT_GE(r.GetExistYrIndex(c.year), 0);
    EXPECT_LE(r.GetExistYrIndex(c.year), 15);
  }
}

TEST(KvDbRecWindow, SetActiveMovesAndRefuses) {
  struct Case {
    int first;  // 1996 = a zeroed window start
    std::vector<int> active;
    bool value;
    int year;
    bool thisAndLater;
    bool ok;
    int wantFirst;
    const char* wantBytes;
  };
  const Case cases[] = {
      // A zeroed record accepts any later year: window year-8 .. year+7.
      {1996, {}, true, 2030, true, true, 2022, "0000000011111111"},
      {1996, {}, true, 2011, false, true, 2003, "0000000011000000"},
      // Before the window: refused.
      {2010, {}, true, 2009, false, false, 2010, "0000000000000000"},
      // Past the last year + 8 with a real window start: refused; +7 accepted.
      {2010, {}, true, 2034, false, false, 2010, "0000000000000000"},
      {2010, {2010}, true, 2033, false, true, 2025, "0000000011000000"},
      {2010, {2010, 2025}, true, 2033, false, true, 2025, "1111111111111111"},
      // Without thisAndLater two years change: the year and the next.
      {2010, {2012, 2013, 2014, 2015}, false, 2013, false, true, 2010, "0010010000000000"},
      {2010, {}, true, 2020, true, true, 2010, "0000000000111111"},
      // The last year moves the window so that the year sits at index 8.
      {2010, {2025}, false, 2025, false, true, 2017, "0000000000111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.year);
    KvDbRec_t rec = TestRec::Window(c.first, c.active);
    TestRec r(&rec);
    EXPECT_EQ(r.SetActive(c.value, c.year, c.thisAndLater), c.ok);
    EXPECT_EQ(r.GetMinYr(), c.wantFirst);
    EXPECT_EQ(r.Bytes(), c.wantBytes);
    EXPECT_FALSE(r.IsDirty());
  }
}

TEST(KvDbRecWindow, AdjustExistYrStart) {
  KvDbRec_t rec = TestRec::Window(2000, {2000, 2015});
  TestRec back(&rec);
  EXPECT_FALSE(back.AdjustExistYrStart(1996));
  EXPECT_FALSE(back.AdjustExistYrStart(1990));
  EXPECT_EQ(back.GetMinYr(), 2000);
  // Backwards: years before the old window take its first byte.
  EXPECT_TRUE(back.AdjustExistYrStart(1998));
  EXPECT_EQ(back.Bytes(), "1110000000000000");
  // Forwards: years past the old window take its last byte.
  TestRec forward(&rec);
  EXPECT_TRUE(forward.AdjustExistYrStart(2010));
  EXPECT_EQ(forward.Bytes(), "0000011111111111");
  EXPECT_EQ(forward.Start(), 14);
  EXPECT_FALSE(forward.IsDirty());
}

TEST(KvDbRecWindow, SetKvDbRecKeepsHistory) {
  // The same record again for a year inside the window: nothing changes.
  KvDbRec_t rec = TestRec::Window(2010, {2019, 2020});
  rec.clientId = 3;
  rec.yearInfo |= 5 << 6;
  TestRec same(&rec);
  EXPECT_TRUE(same.SetKvDbRec(&rec, 2019));
  EXPECT_FALSE(same.IsDirty());
  EXPECT_EQ(same.GetRefYr(), 5u);

  // A record from another window: the history is re-based, the year's value
  // comes from the new record and the ref year follows the year.
  KvDbRec_t incoming = TestRec::Window(2012, {2021});
  incoming.clientId = 3;
  incoming.sin = 99;
  TestRec moved(&rec);
  EXPECT_TRUE(moved.SetKvDbRec(&incoming, 2021));
  EXPECT_EQ(moved.GetMinYr(), 2012);
  EXPECT_EQ(moved.Bytes(), "0000000111100000");  // 2019, 2020 kept; 2021, 2022 set
  EXPECT_EQ(+moved.GetKvDbRec()->sin, 99);
  EXPECT_EQ(moved.GetRefYr(), unsigned(2021 - 1996));
  EXPECT_TRUE(moved.IsDirty());

  // At or past the new record's last year the window starts at year - 4; the
  // old last byte carries forward and the year takes the new record's value.
  KvDbRec_t lastActive = TestRec::Window(2010, {2019, 2025});
  KvDbRec_t inactive = TestRec::Window(2010, {});
  TestRec late(&lastActive);
  EXPECT_TRUE(late.SetKvDbRec(&inactive, 2030));
  EXPECT_EQ(late.GetMinYr(), 2026);
  EXPECT_EQ(late.Bytes(), "1111001111111111");
  EXPECT_EQ(late.GetRefYr(), unsigned(2030 - 1996));
  EXPECT_TRUE(late.IsDirty());

  // Above 2031 the ref year stays.
  KvDbRec_t other = rec;
  other.sin = 1;
  TestRec beyond(&rec);
  EXPECT_TRUE(beyond.SetKvDbRec(&other, 2040));
  EXPECT_TRUE(beyond.IsDirty());
  EXPECT_EQ(beyond.GetRefYr(), 5u);

  // Year 1996 or before: plain copy, no window work.
  TestRec early(&rec);
  EXPECT_TRUE(early.SetKvDbRec(&incoming, 1996));
  EXPECT_EQ(std::memcmp(early.GetKvDbRec()->activeYears, incoming.activeYears, 16), 0);
  EXPECT_EQ(early.GetRefYr(), 0u);
}

TEST(KvDbRecWindow, CopyFromButKeepExistYrForOtherYrs) {
  KvDbRec_t mine = TestRec::Window(2010, {2015});
  mine.clientId = 4;
  KvDbRec_t theirs = TestRec::Window(2012, {2020});
  theirs.clientId = 8;
  theirs.yearInfo |= (2 << 12) | (24 << 6);
  CKvDbRec source(&theirs);

  TestRec r(&mine);
  r.SetDirty(true);
  bool changed = false;
  EXPECT_FALSE(r.CopyFromButKeepExistYrForOtherYrs(nullptr, 2020, &changed));
  EXPECT_TRUE(r.CopyFromButKeepExistYrForOtherYrs(&source, 2020, &changed));
  EXPECT_TRUE(changed);
  EXPECT_FALSE(r.IsDirty());
  EXPECT_EQ(r.GetClientId(), 8);
  EXPECT_EQ(r.GetOriginalClientId(), 8);
  EXPECT_EQ(r.GetMinYr(), 2010);  // our window
  EXPECT_EQ(r.Bytes(), "0000010000110000");
  EXPECT_EQ(r.GetClientType(), 2u);  // from the source
  EXPECT_EQ(r.GetRefYr(), 24u);

  // Copying the same again changes nothing.
  CKvDbRec again(r.GetKvDbRec());
  EXPECT_TRUE(r.CopyFromButKeepExistYrForOtherYrs(&again, 2020, &changed));
  EXPECT_FALSE(changed);
}

}  // namespace
