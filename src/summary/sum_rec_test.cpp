/*
 * Tests CSumRec and the text field helpers by storing records to bytes, loading them back and
 * comparing the result. Some stored forms come from Serialize. Others are put together by hand, so
 * that Load meets lengths and field numbers that Serialize would not write. The later tests cover
 * filling a record from a client record, matching and renumbering, the setters, and the rules for
 * the print and e-file queues. The tax type in the shared context decides the text layout and the
 * e-file rules, so tests set it before they touch a record and reset the context afterwards.
 */
#include "summary/sum_rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "platform/fault_env.h"
#include "summary/status_bits.h"

namespace {

using kvw::GetSumText;
using kvw::SetSumText;

// Starts each test under tax type 1, where fields 1 and 2 are separate. A test that needs another
// layout changes the context itself, and TearDown undoes it.
class SumRecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvw::ResetContextForTesting();
    kvw::Ctx().taxType = 1;
  }
  void TearDown() override { kvw::ResetContextForTesting(); }

  // The buffer starts as 0xEE rather than zero, so a byte that Serialize fails to clear after the
  // data shows up in the checks.
  static std::vector<uint8_t> Stored(const CSumRec& rec, unsigned capacity, unsigned* length) {
    std::vector<uint8_t> buf(capacity, 0xEE);
    EXPECT_TRUE(rec.Serialize(buf.data(), capacity, length));
    return buf;
  }
  // A stored form built by hand: header with the data length, the fixed part
  // of `fixed`, then the given tagged bytes.
  static std::vector<uint8_t> Form(const SumRec_t& fixed, const std::vector<uint8_t>& tagged,
                                   unsigned dataLength) {
    std::vector<uint8_t> b(86, 0);
    // The data length is split over the header: the low 16 bits go in bytes 2 and 3, the next
    // eight in byte 7. A length of 73 gives 73, 0 and 0, while 0xFFFFFF sets all three bytes to
    // 0xFF.
    b[2] = static_cast<uint8_t>(dataLength);
    b[3] = static_cast<uint8_t>(dataLength >> 8);
    b[7] = static_cast<uint8_t>(dataLength >> 16);
    std::memcpy(b.data() + 18, &fixed, 68);
    b.insert(b.end(), tagged.begin(), tagged.end());
    return b;
  }
  static uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened before the shift because a byte promotes to a signed int, and 0xA0
    // << 24 would not fit in one.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  }
};

TEST_F(SumRecTest, StoredFormOfASingleText) {
  CSumRec rec;
  SumRec_t* r = rec.GetSumRec();
  r->clientId = 0x01020304;
  r->seqNum = 9;
  r->flags = 0x7;
  r->yearStatus = 0xA0000001;
  SetSumText(r, 3, "ABC");

  unsigned length = 0;
  std::vector<uint8_t> b = Stored(rec, 200, &length);
  // 68 bytes of fixed part plus a 5-byte entry: the field number, three letters and the zero. The
  // 18-byte header is not counted.
  EXPECT_EQ(length, 73u);
  // Header: zero except the data length.
  EXPECT_EQ(b[2], 73);
  for (int i : {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(Le32(b, 18), 0x01020304u);
  EXPECT_EQ(Le32(b, 18 + 4), 9u);
  // The length occupies bits 13-22, so 5 << 13 = 0xA000 joins the original 0x7 and the stored word
  // is 0xA007.
  EXPECT_EQ(Le32(b, 18 + 24), 0x7u | (5u << 13));  // the text length rides in flags
  EXPECT_EQ(Le32(b, 18 + 34), 0xA0000001u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 86, b.begin() + 91),
            (std::vector<uint8_t>{3, 'A', 'B', 'C', 0}));
  for (size_t i = 91; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  // The unary plus passes a copy. EXPECT_EQ takes its arguments by reference, and a field of this
  // 2-byte packed record need not be aligned for its type.
  EXPECT_EQ(+r->flags, 0x7u);  // the record itself is not changed

  CSumRec back;
  ASSERT_TRUE(back.Load(b.data(), 91));
  EXPECT_EQ(GetSumText(*back.GetSumRec(), 3), "ABC");
  EXPECT_EQ(kvw::SumStoredTextLength(*back.GetSumRec()), 5u);
}

TEST_F(SumRecTest, AllTextsRoundTripAndLongOnesAreCut) {
  CSumRec rec;
  SumRec_t* r = rec.GetSumRec();
  for (int n = 1; n <= 25; ++n) {
    // Fills each field to its limit with its own letter, 'a' for field 1 up to 'y' for field 25,
    // so a text that lands in the wrong field is noticed.
    std::string text(kvw::SumTextFieldOf(n).capacity - 1, static_cast<char>('a' + n - 1));
    SetSumText(r, n, text.c_str());
  }
  // Full texts need 633 bytes of entries: with 608 bytes of room the last
  // one keeps 16 characters.
  unsigned length = 0;
  // 694 = 18 + 68 + 608. An entry takes one byte more than its field's capacity, for the field
  // number, so 25 full fields overrun the room by 25 bytes and the last text loses 25 of its 41
  // characters.
  std::vector<uint8_t> b = Stored(rec, 694, &length);
  EXPECT_EQ(length, 68u + 608u);
  CSumRec back;
  ASSERT_TRUE(back.Load(b.data(), static_cast<unsigned>(b.size())));
  EXPECT_EQ(kvw::SumStoredTextLength(*back.GetSumRec()), 608u);
  for (int n = 1; n <= 24; ++n) EXPECT_EQ(GetSumText(*back.GetSumRec(), n), GetSumText(*r, n)) << n;
  EXPECT_EQ(GetSumText(*back.GetSumRec(), 25), std::string(16, 'y'));

  // With little room texts are cut so that their zero byte fits, and entries
  // that cannot hold one character are left out.
  b = Stored(rec, 86 + 35, &length);
  EXPECT_EQ(length, 68u + 35u);
  EXPECT_EQ(b[86], 1);
  EXPECT_EQ(b[86 + 30], 0);  // field 1: 29 characters + zero
  EXPECT_EQ(b[86 + 31], 2);  // field 2: 2 characters + zero fill the rest
  EXPECT_EQ(b[86 + 34], 0);
  ASSERT_TRUE(back.Load(b.data(), static_cast<unsigned>(b.size())));
  EXPECT_EQ(GetSumText(*back.GetSumRec(), 2), "bb");
  EXPECT_EQ(GetSumText(*back.GetSumRec(), 3), "");

  b = Stored(rec, 86 + 32, &length);  // field 2 would get no character
  // Field 1 uses 31 of the 32 bytes. The one left cannot hold the three bytes of the smallest
  // entry (number, character, zero), so the length ends at 99.
  EXPECT_EQ(length, 68u + 31u);

  // One byte less than the 86 that the header and fixed part need.
  char small[85];
  EXPECT_FALSE(rec.Serialize(small, sizeof small, &length));
}

TEST_F(SumRecTest, LoadKeepsCapacityMinusOneAndSkipsUnknownFields) {
  SumRec_t fixed = {};
  fixed.clientId = 5;
  // Field 11 holds 8 bytes with its zero, so only the first seven of these ten digits may be kept.
  std::vector<uint8_t> tagged = {11};
  for (char c : std::string("0123456789")) tagged.push_back(static_cast<uint8_t>(c));
  tagged.push_back(0);
  // Numbers on both sides of the valid range 1-25. The loader has to pass over each text up to its
  // zero, or it would lose its place and miss field 12 behind them.
  for (int unknown : {0, 26, 200}) {
    tagged.push_back(static_cast<uint8_t>(unknown));
    tagged.insert(tagged.end(), {'Z', 'Z', 0});
  }
  tagged.insert(tagged.end(), {12, 'x', 'y', 0});
  std::vector<uint8_t> b = Form(fixed, tagged, static_cast<unsigned>(68 + tagged.size()));

  CSumRec rec;
  // Leftover text that Load must clear, including the bytes behind the shorter new texts.
  std::memset(rec.GetSumRec()->text, 'q', sizeof rec.GetSumRec()->text);
  ASSERT_TRUE(rec.Load(b.data(), static_cast<unsigned>(b.size())));
  EXPECT_EQ(+rec.GetSumRec()->clientId, 5);
  EXPECT_EQ(GetSumText(*rec.GetSumRec(), 11), "0123456");
  EXPECT_EQ(GetSumText(*rec.GetSumRec(), 12), "xy");
  // The old texts are gone, and nothing landed outside the known fields.
  SumRec_t want = {};
  want.clientId = 5;
  SetSumText(&want, 11, "0123456");
  SetSumText(&want, 12, "xy");
  // Compares the whole record, so a stray write shows anywhere. The text length in flags is zero
  // here, yet the texts were loaded: the header's data length is what bounds them.
  EXPECT_EQ(std::memcmp(rec.GetSumRec(), &want, sizeof want), 0);
}

TEST_F(SumRecTest, LoadStopsAtTheDataLengthAndTheBufferLength) {
  SumRec_t fixed = {};
  // Ten bytes: six for field 3 and four for field 4. Behind the 86 bytes of header and fixed part
  // they end at 96.
  std::vector<uint8_t> tagged = {3, 'A', 'B', 'C', 'D', 0, 4, 'E', 'F', 0};
  struct Case {
    unsigned dataLength;
    size_t bufferLength;
    const char* f3;
    const char* f4;
  };
  // The smaller of the two limits wins. In the third case the 8 tagged bytes are the six of field
  // 3, then the number 4 and 'E', so field 4 keeps one character although its zero is missing.
  const Case cases[] = {
      {68 + 10, 96, "ABCD", "EF"},
      {68 + 3, 96, "AB", ""},          // declared length ends inside a text
      {68 + 10, 86 + 8, "ABCD", "E"},  // buffer ends before the declared length
      {0xFFFFFF, 96, "ABCD", "EF"},    // an absurd length is bounded by the buffer
      {0, 96, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataLength);
    std::vector<uint8_t> b = Form(fixed, tagged, c.dataLength);
    // Copy exactly bufferLength bytes to its own heap block, so a read past it is caught.
    std::vector<uint8_t> exact(b.begin(), b.begin() + static_cast<long>(c.bufferLength));
    CSumRec rec;
    ASSERT_TRUE(rec.Load(exact.data(), static_cast<unsigned>(exact.size())));
    EXPECT_EQ(GetSumText(*rec.GetSumRec(), 3), c.f3);
    EXPECT_EQ(GetSumText(*rec.GetSumRec(), 4), c.f4);
  }

  // Shorter than the fixed part: what is there, zeros for the rest.
  std::vector<uint8_t> b = Form(fixed, {}, 68);
  // Offset 18 is the low byte of clientId, and the 20-byte cut leaves only two bytes of that
  // field.
  b[18] = 7;
  std::vector<uint8_t> cut(b.begin(), b.begin() + 20);
  CSumRec rec;
  ASSERT_TRUE(rec.Load(cut.data(), static_cast<unsigned>(cut.size())));
  EXPECT_EQ(+rec.GetSumRec()->clientId, 7);
  // Five bytes end inside the header. The 7 from the previous Load must not survive, so the record
  // is cleared on each call.
  ASSERT_TRUE(rec.Load(cut.data(), 5));
  EXPECT_EQ(+rec.GetSumRec()->clientId, 0);
}

TEST_F(SumRecTest, CorporationEntityNameOfFiftyCharacters) {
  // Under this tax type field 1 has 60 bytes, enough for the 50 characters. The 30 bytes of tax
  // type 1 would cut the name at 29.
  kvw::Ctx().taxType = 2;
  const std::string name = "NORTHERN LIGHTS CONSOLIDATED HOLDINGS OF CANADA LT";
  ASSERT_EQ(name.size(), 50u);
  CSumRec rec;
  SetSumText(rec.GetSumRec(), 1, name.c_str());
  unsigned length = 0;
  std::vector<uint8_t> b = Stored(rec, 350, &length);
  CSumRec back;
  // Serialize reports the length without the header, so 18 is added to get the size of the stored
  // form.
  ASSERT_TRUE(back.Load(b.data(), length + 18));
  EXPECT_EQ(GetSumText(*back.GetSumRec(), 1), name);
  char client[61] = {};
  back.GetClientName(client, 60, 0);
  // The name is padded with ten spaces to exactly 60 characters with no terminator written, hence
  // the explicit length.
  EXPECT_EQ(std::string(client, 60), name + std::string(10, ' '));
}

TEST_F(SumRecTest, InitFromClientRecord) {
  kvw::platform::FaultEnv env;
  kvw::platform::ScopedEnv scoped(&env);
  // Fixes the clock, because lastDate is taken from the current time and is compared below.
  env.SetNowUnix(1700000000);

  KvDbRec_t c = {};
  c.clientId = 321;
  std::memcpy(c.acct, "AC01", 4);
  // Twenty characters without a zero between them. Tax type 1 splits them ten and ten over fields
  // 1 and 2; tax type 3 puts all twenty in field 1.
  std::memcpy(c.name.entityName, "SURNAME123GIVEN1234T", 20);
  c.sin = 46454286;
  c.keyDate = 19750101;
  c.sumRecSeqNum = 77;
  c.createTime = 1500000000;
  // The 3 held from bit 12 becomes the client type in flags, 3 << 1 = 6, which with the restricted
  // bit makes 7.
  c.yearInfo = 3 << 12;
  c.statusFlags = 0x0001 | 0x0100;
  std::memcpy(c.extraText, "EXTRA12CHARS", 12);

  CSumRec t1(&c);
  const SumRec_t& r = *t1.GetSumRec();
  EXPECT_EQ(+r.clientId, 321);
  EXPECT_EQ(+r.seqNum, 77u);
  EXPECT_EQ(+r.createTime, 1500000000);
  EXPECT_EQ(+r.lastDate, 1700000000);
  EXPECT_EQ(std::string(r.acct, 4), "AC01");
  EXPECT_EQ(+r.flags, 0x1u | (3u << 1));
  EXPECT_EQ(+r.sin, 46454286);
  EXPECT_EQ(+r.keyDate, 19750101);
  EXPECT_EQ(GetSumText(r, 1), "SURNAME123");
  EXPECT_EQ(GetSumText(r, 2), "GIVEN1234T");
  EXPECT_EQ(GetSumText(r, 15), "EXTRA12CHARS");
  EXPECT_TRUE(t1.IsMatch(&c));

  kvw::Ctx().taxType = 3;
  CKvDbRec wrapped(&c);
  CSumRec t3(&wrapped);
  EXPECT_EQ(GetSumText(*t3.GetSumRec(), 1), "SURNAME123GIVEN1234T");
  EXPECT_EQ(GetSumText(*t3.GetSumRec(), 2), "");
  CSumRec none(static_cast<const KvDbRec_t*>(nullptr));
  EXPECT_TRUE(none.IsEmpty());  // a zero record is held
  EXPECT_EQ(+none.GetSumRec()->clientId, 0);
}

// IsMatch wants the same client number and, besides that, either the creation time or the key date
// to agree. Renumber acts only when the old number given is the one in the record.
TEST_F(SumRecTest, IdentityChecks) {
  KvDbRec_t c = {};
  c.clientId = 6;
  c.sumRecSeqNum = 40;
  c.createTime = 100;
  c.keyDate = 19990101;
  CSumRec rec(&c);
  EXPECT_FALSE(rec.Renumber(5, 9));
  EXPECT_EQ(+rec.GetSumRec()->clientId, 6);
  EXPECT_TRUE(rec.Renumber(6, 9));
  EXPECT_EQ(+rec.GetSumRec()->clientId, 9);
  EXPECT_FALSE(rec.IsMatch(&c));
  c.clientId = 9;
  EXPECT_TRUE(rec.IsMatch(&c));
  c.createTime = 101;  // the key date still matches
  EXPECT_TRUE(rec.IsMatch(&c));
  c.keyDate = 1;
  EXPECT_FALSE(rec.IsMatch(&c));
  EXPECT_FALSE(rec.IsMatch(nullptr));

  EXPECT_TRUE(rec.IsGoodDecryption());
  rec.SetSumRecSeqNum(0);
  EXPECT_FALSE(rec.IsGoodDecryption());
  rec.SetSumRecSeqNum(3);
  rec.GetSumRec()->clientId = -4;
  EXPECT_FALSE(rec.IsGoodDecryption());

  // From here the object holds no record. The queries must answer false rather than read through
  // the null pointer.
  rec.Clear();
  EXPECT_FALSE(rec.IsEmpty());
  EXPECT_FALSE(rec.IsGoodDecryption());
  EXPECT_FALSE(rec.IsOnPrintQ());
  EXPECT_FALSE(rec.IsOnEfileQ());
  EXPECT_FALSE(rec.Renumber(0, 1));
  char buf[4];
  EXPECT_FALSE(rec.Serialize(buf, sizeof buf, nullptr));
  SumRec_t form[2] = {};
  EXPECT_TRUE(rec.Load(form, sizeof form));  // allocates again
  EXPECT_TRUE(rec.IsEmpty());
  (new CSumRec())->Destroy();
}

TEST_F(SumRecTest, Setters) {
  CSumRec rec;
  SumRec_t& r = *rec.GetSumRec();
  EXPECT_TRUE(rec.ChangeAcct("WXYZ99"));
  EXPECT_EQ(std::string(r.acct, 4), "WXYZ");
  rec.ChangeAcct("Q");
  // The bytes left over from "WXYZ" are zeroed, not kept behind the shorter account.
  EXPECT_EQ(std::string(r.acct, 4), std::string("Q\0\0\0", 4));
  rec.SetRestricted(true);
  EXPECT_EQ(+r.flags, 1u);
  rec.SetRestricted(false);
  EXPECT_EQ(+r.flags, 0u);
  rec.SetLastDate(-5);
  EXPECT_EQ(+r.lastDate, -5);
  r.saveLevel = -2;
  rec.SetCalcSavelevel();
  // The signed -2 is carried over as its 16-bit pattern, 65534.
  EXPECT_EQ(+r.calcSaveLevel, 0xFFFEu);
  rec.SetSaveLevelOfPrevYrWhenRollOver(0x12345);
  // Only the low 16 bits of the level fit the field.
  EXPECT_EQ(+r.prevYrSaveLevel, 0x2345u);

  r.printStatus = 3;
  // A print status alone is not enough: the record counts as queued only once yearStatus is also
  // non-zero.
  EXPECT_FALSE(rec.IsOnPrintQ());
  r.yearStatus = 1;
  EXPECT_TRUE(rec.IsOnPrintQ());

  CSumRec copy(&r);
  EXPECT_EQ(std::memcmp(copy.GetSumRec(), &r, sizeof r), 0);
}

TEST(SumRecEfile, Rules) {
  // Runs through all 256 byte values, because callers may pass a code that reads as negative.
  for (int code = -128; code < 128; ++code) {
    bool want = code == 1 || code == 2 || code == 3 || code == 4 || code == 5 || code == 8 ||
                code == 13 || code == 14;
    EXPECT_EQ(CSumRec::IsOnEfileQRules(static_cast<char>(code)), want) << code;
  }
}

TEST(SumRecEfile, IsOnEfileQ) {
  struct Case {
    int taxType;
    std::vector<int> y;
    uint16_t codes;
    const char* status;
    bool want;
  };
  // Bit 5 only makes yearStatus non-zero, so that the codes or the status text decide. Tax type 1
  // reads efileCodes as two whole bytes: 0x0100 is code 1 on top and 0x000E is code 14 below. Tax
  // type 2 reads four 4-bit codes, so 0x1000 is code 1 in the highest.
  const Case cases[] = {
      {1, {}, 0x0101, "T1:REQ", false},  // no year status: never queued
      {1, {11, 24}, 0, "", true},
      {1, {11, 24, 21}, 0, "", false},
      {3, {11, 24}, 0, "", false},
      {1, {5}, 0x0100, "", true},  // top code, byte 47
      {1, {5, 11}, 0x0100, "", false},
      {1, {5}, 0x000E, "", true},  // first code, byte 46
      {1, {5, 31}, 0x000E, "", false},
      {1, {5}, 0x0006, "", false},
      {1, {5}, 0x8100, "", false},  // a byte read as a negative code
      {2, {5}, 0x1000, "", true},   // 4-bit codes elsewhere
      {2, {5}, 0x0001, "", true},
      {2, {5}, 0x0100, "", true},  // corporations also read bits 8-11
      {2, {5}, 0x0030, "", true},  // and bits 4-7
      {3, {5}, 0x0030, "", false},
      {4, {5}, 0x0300, "", false},
      {1, {5}, 0, "T1:OK,TP:REQ", true},
      {1, {5}, 0, "T1:ERR", true},
      {1, {5}, 0, "T1:OK,REQ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "T" << c.taxType << " codes " << c.codes << " " << c.status);
    kvw::Ctx().taxType = c.taxType;
    CSumRec rec;
    for (int b : c.y) {
      // SetStatusBit needs a uint32_t pointer, and yearStatus sits at offset 34, which is not a
      // multiple of four. The bit is therefore set in a local copy and written back.
      uint32_t w = rec.GetSumRec()->yearStatus;
      SetStatusBit(static_cast<unsigned>(b), &w);
      rec.GetSumRec()->yearStatus = w;
    }
    rec.GetSumRec()->efileCodes = c.codes;
    SetSumText(rec.GetSumRec(), 25, c.status);
    EXPECT_EQ(rec.IsOnEfileQ(), c.want);
  }
  // This test does not use the fixture, so it has to restore the context itself.
  kvw::ResetContextForTesting();
}

}  // namespace
