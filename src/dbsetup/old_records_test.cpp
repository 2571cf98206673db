/*
 * Exercises the conversion of old client, yearly, print and paragraph records byte by byte, then
 * the conversion log and the builder of old database files. The record tests get their input from
 * the builder's helpers, run one conversion function on the bytes, and compare fixed offsets or
 * decoded fields. Tables of cases hold the boundaries, and records cut by a byte show that a short
 * input is refused. The last test goes through real key lookups instead: it fills files for one
 * tax type at a time, closes them, and reads them back by link and by computed key.
 */
#include "dbsetup/old_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsetup/convert_log.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "summary/status_bits.h"
#include "testing/file_util.h"
#include "testing/old_db_builder.h"
#include "testing/recmgr_double/recmgr_double.h"
#include "testing/temp_dir.h"

namespace kvw::dbsetup {
namespace {

using testing::OldClient;

// Reads a fixed-width text field: the text ends at the first NUL or after n bytes, so a field
// filled to its last byte needs no terminator.
std::string Text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }
// Puts the word at 134 together low byte first, so the result does not depend on the host's byte
// order.
uint16_t InactivityOf(const std::vector<uint8_t>& r) {
  return static_cast<uint16_t>(r[134] | (r[135] << 8));
}

// The person links to head 500 as a dependant, which gives type 3. The expected name is two cut
// parts run together: ten characters of the surname, "Tremblayxx", then nine of the given name,
// "Marie-Jos". The birth text is day first, so "03-11-1961" becomes 19611103. For tax types 2 and
// 4 the date is the number in the spouse link's place, taken as it stands, and the letters after
// the nine digits of the business number are dropped.
TEST(OldRecords, ClientFieldsForEachTaxType) {
  OldClient person;
  person.number = 501;
  person.acct = "AB12";
  person.surname = "Tremblayxxxxxx";  // longer than the client record keeps
  person.given = "Marie-Josee";
  person.spouseLink = 0;
  person.dependantLink = 500;
  person.createTime = 1000000;
  person.aux16 = 7;
  person.sin = "123-456-789";
  person.birth = "03-11-1961";
  OldClient entity;
  entity.number = 700;
  entity.entity = "Compagnie Generale du Nord Ltee";
  entity.spouseLink = 19990630;  // the entity's date
  entity.sin = "876543210RC";
  struct Case {
    int taxType;
    const OldClient* old;
    unsigned type;
    const char* name;
    int32_t sin, keyDate;
  } cases[] = {
      {1, &person, 3, "TremblayxxMarie-Jos", 123456789, 19611103},
      {3, &person, 3, "TremblayxxMarie-Jos", 123456789, 19611103},
      {2, &entity, 1, "Compagnie Generale d", 876543210, 19990630},
      {4, &entity, 1, "Compagnie Generale d", 876543210, 19990630},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taxType);
    KvDbRec_t rec;
    ASSERT_TRUE(ClientFieldsFromOld(c.old->Bytes(), c.taxType, c.old->number, 500, &rec));
    EXPECT_EQ(rec.clientId, c.old->number);
    EXPECT_EQ(rec.fileId, 500);
    EXPECT_EQ(Text(rec.acct, 4), c.old->acct);
    // Only 19 characters are compared, so the twentieth of the entity names in the table, the "d",
    // plays no part.
    EXPECT_EQ(Text(rec.name.entityName, 19), std::string(c.name).substr(0, 19));
    EXPECT_EQ(rec.sin, c.sin);
    EXPECT_EQ(rec.keyDate, c.keyDate);
    // The client type sits in bits 12 to 14 of yearInfo, so the other bits are masked off before
    // the comparison.
    EXPECT_EQ((rec.yearInfo >> 12) & 7, c.type);
    EXPECT_EQ(rec.createTime, c.old->createTime);
    EXPECT_EQ(rec.aux16, c.old->aux16);
  }
  KvDbRec_t rec;
  std::vector<uint8_t> cut = person.Bytes();
  // One byte short of the 150 fixed bytes, the longest record that must still be refused.
  cut.resize(149);
  EXPECT_FALSE(ClientFieldsFromOld(cut, 1, 501, 500, &rec));
}

// The head is 500 in every case. A dependant link to anyone else, such as 501, gives type 4
// whether or not there is a spouse link. The last two cases carry links that would mean 2 and 4
// for tax type 1, yet give 1, because tax types 2 and 4 do not use the links for the type.
TEST(OldRecords, ClientTypeFromTheLinks) {
  struct Case {
    int32_t spouse, dependant;
    int taxType;
    unsigned type;
  } cases[] = {
      {0, 0, 1, 1},     {500, 0, 1, 2}, {0, 500, 1, 3}, {0, 501, 1, 4},
      {500, 501, 1, 4}, {500, 0, 3, 2}, {500, 0, 2, 1}, {0, 501, 4, 1},
  };
  for (const Case& c : cases) {
    OldClient o;
    o.spouseLink = c.spouse;
    o.dependantLink = c.dependant;
    EXPECT_EQ(OldClientType(o.Bytes(), c.taxType, 500), c.type)
        << c.spouse << " " << c.dependant << " " << c.taxType;
  }
}

TEST(OldRecords, TextsGoToTheWindowsCodePageAndSeparatorsStay) {
  OldClient o;
  o.surname = "B\x82langer";  // DOS e-acute
  // The literal is in two pieces because a hex escape takes in every hex digit after it: "\x8AAB"
  // would be read as one escape, not as 0x8A followed by "AB".
  o.acct =
      "\x8A"
      "AB ";
  // Covers a text with a separator in its middle, an empty text and a plain one. The empty text
  // checks that the walk steps over a lone NUL and still reaches keyword 104.
  o.keywords = {{102,
                 "caf\x82\xF1"
                 "cr\x8A"
                 "me"},
                {103, ""},
                {104, "x"}};
  std::vector<uint8_t> r = o.Bytes();
  ASSERT_TRUE(ConvertOldClientTexts(r));
  // The name starts at 8, so its second character is at 9; the account code starts at 4. DOS 0x82
  // becomes 0xE9 and 0x8A becomes 0xE8.
  EXPECT_EQ(r[9], 0xE9);
  EXPECT_EQ(r[4], 0xE8);
  const std::vector<uint8_t> area(r.begin() + 150, r.end());
  const std::vector<uint8_t> want = testing::OldKeywordArea({{102,
                                                              "caf\xE9\xF1"
                                                              "cr\xE8"
                                                              "me"},
                                                             {103, ""},
                                                             {104, "x"}});
  // Comparing the whole area also shows that the keyword numbers, the NULs and the 0xF1 separator
  // are unchanged and that no text changed length.
  EXPECT_EQ(area, want);

  // A keyword text without its NUL, and a record under 150 bytes.
  r = o.Bytes();
  // The byte removed is the NUL that ends the text of keyword 104, the last one in the area.
  r.pop_back();
  EXPECT_FALSE(ConvertOldClientTexts(r));
  r.resize(149);
  EXPECT_FALSE(ConvertOldClientTexts(r));
}

// Order matters here: a 12101 text counts only once a 12100 of value 4 has gone by. The year is
// read from the seventh character on, so "01-01-2001" gives 2001 - 1980 = 21, while "2001" alone
// is too short and gives 0. The limit is six bits: 2043 gives 63 and is kept, 2044 would give 64
// and becomes 0.
TEST(OldRecords, YearCodesFromThePlanZeroRecord) {
  struct Case {
    const char* what;
    testing::OldKeywords keywords;
    int code701;
    bool flag;
    int year;
  } cases[] = {
      {"all three", {{701, "7"}, {12100, "4"}, {12101, "01-01-2001"}}, 7, true, 21},
      {"year before the flag", {{12101, "01-01-2001"}, {12100, "4"}}, 0, true, 0},
      {"flag of another value", {{12100, "3"}, {12101, "01-01-2001"}}, 0, false, 0},
      {"text short of its 7th character", {{12100, "4"}, {12101, "2001"}}, 0, true, 0},
      {"text of exactly 7 characters", {{12100, "4"}, {12101, "xxxxxx7"}}, 0, true, 0},
      {"year past the 6 bits", {{12100, "4"}, {12101, "01-01-2044"}}, 0, true, 0},
      {"last year that fits", {{12100, "4"}, {12101, "01-01-2043"}}, 0, true, 63},
      {"first year taken only",
       {{12100, "4"}, {12101, "01-01-1999"}, {12101, "01-01-2003"}},
       0,
       true,
       19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YearCodes got = YearCodesFrom(testing::OldYearRecord(true, c.keywords));
    EXPECT_EQ(got.code701, c.code701);
    EXPECT_EQ(got.flag, c.flag);
    EXPECT_EQ(got.year, c.year);
  }
  // A record of just the fixed part has no keyword area to walk, and the code stays at its
  // default.
  EXPECT_EQ(YearCodesFrom(std::vector<uint8_t>(20, 0)).code701, 0);
}

// The expected words show the layout: the code in the low bits, the year from bit 6, and the top
// two bits kept from the old word. For 2001 with year 21 and the flag set this is 0xC000 | 1 |
// 0x540 = 0xC541. The client record's flags hold the same two values at bits 3 and 9, so they must
// be moved, not copied. In 2002 the year's own code comes before the other sources.
TEST(OldRecords, MemberTypeAndInactivity) {
  const uint32_t inactiveBit = StatusMask(0);
  struct Case {
    const char* what;
    int year;
    bool hasCodes;
    YearCodes codes;
    uint32_t status;
    bool existing;
    uint16_t existingFlags;
    uint16_t word;
    const char* code701;  // the three characters at 104
    uint32_t statusAfter;
  } cases[] = {
      {"before 2001 only the top bits stay",
       1999,
       true,
       {7, true, 21},
       0,
       false,
       0,
       0xC000,
       "\0\0\0",
       0},
      {"codes of 2001", 2001, true, {7, true, 21}, 0, false, 0, 0xC000 | 1 | (21 << 6), "7 \0", 0},
      {"a two-digit code fills exactly its two characters",
       2003,
       true,
       {12, false, 0},
       0,
       false,
       0,
       0xC000,
       "12\0",
       0},
      {"no plan-0 record", 2001, false, {}, 0, false, 0, 0xC000, "\0\0\0", 0},
      {"2002 from the client database",
       2002,
       true,
       {},
       0,
       true,
       static_cast<uint16_t>((5 << 3) | (20 << 9)),
       0xC000 | 5 | (20 << 6),
       "\0\0\0",
       inactiveBit},
      {"2002 without the client, marked inactive",
       2002,
       false,
       {},
       inactiveBit,
       false,
       0,
       0xC000 | 0x58A,
       "\0\0\0",
       inactiveBit},
      {"2002 with its own code",
       2002,
       true,
       {0, true, 22},
       inactiveBit,
       false,
       0,
       0xC000 | 1 | (22 << 6),
       "\0\0\0",
       inactiveBit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OldClient o;
    // Starting with every bit set shows which bits the function clears; from a zero word, a bit it
    // failed to clear would go unnoticed.
    o.inactivity = 0xFFFF;
    o.clientStatus = c.status;
    std::vector<uint8_t> r = o.Bytes();
    KvDbRec_t existing{};
    existing.statusFlags = c.existingFlags;
    // A null codes pointer means there is no plan-0 record, which differs from codes that are all
    // zero; a null client pointer means the new database has no such client.
    SetMemberTypeAndInactivity(r, 4, c.year, c.hasCodes ? &c.codes : nullptr,
                               c.existing ? &existing : nullptr);
    EXPECT_EQ(r[132], 4);
    EXPECT_EQ(InactivityOf(r), c.word);
    // Both strings are built with an explicit length of 3, since the expected texts contain NULs
    // that would otherwise end them early. A one-digit code is followed by a space: 7 is stored as
    // "7 " and then a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[104]), 3), std::string(c.code701, 3));
    uint32_t status;
    std::memcpy(&status, &r[112], 4);
    EXPECT_EQ(status, c.statusAfter);
  }
}

// Each condition is tried alone: a non-zero word with 20 bytes, the same record with one byte
// more, then a longer record whose word is zero. The pages follow the same plan, 99 bytes being
// the least that contains the chain byte at 98.
TEST(OldRecords, YearlyDataAndPageChains) {
  std::vector<uint8_t> r = testing::OldYearRecord(true, {});
  EXPECT_FALSE(HasYearlyData(r));  // 20 bytes: no keyword area
  r.push_back(0);
  EXPECT_TRUE(HasYearlyData(r));
  EXPECT_FALSE(HasYearlyData(testing::OldYearRecord(false, {{1, "x"}})));

  EXPECT_FALSE(PageEndsChain(testing::OldPrintPage(true, 99)));
  EXPECT_TRUE(PageEndsChain(testing::OldPrintPage(true, 98)));
  EXPECT_TRUE(PageEndsChain(testing::OldPrintPage(false, 400)));
}

TEST(OldRecords, ParagraphsAreTakenWhole) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(AppendParagraph(testing::OldParagraph(3, 1, "Caf\x82\r\nligne 2"), &out));
  ASSERT_TRUE(AppendParagraph(testing::OldParagraph(3, 2, ""), &out));
  // The first text has 13 bytes: four for the word, two for the line break and seven for "ligne
  // 2". It starts at 104, so the record takes 104 + 13 + 2 closing bytes, and the empty paragraph
  // takes 106.
  ASSERT_EQ(out.size(), 106u + 13u + 106u);
  EXPECT_EQ(out[104 + 3], 0xE9);
  EXPECT_EQ(out[22 + 3], 0xE9);  // the title too
  EXPECT_EQ(Text(reinterpret_cast<const char*>(&out[22]), 60), "Caf\xE9");

  std::vector<uint8_t> cut = testing::OldParagraph(3, 3, "abcdef");
  // Without its second closing byte the record no longer holds its whole paragraph, although the
  // text itself is complete.
  cut.pop_back();
  EXPECT_FALSE(AppendParagraph(cut, &out));
  cut.resize(105);
  EXPECT_FALSE(AppendParagraph(cut, &out));
  // The size is still that of the two good paragraphs, so neither refused record left a partial
  // one behind.
  EXPECT_EQ(out.size(), 106u + 13u + 106u);
}

// Only tax type 1 has an underscore before the year. The year keeps two digits, so 2000 gives
// "00", and the files of every year ignore the 0 passed here.
TEST(OldRecords, FileNames) {
  struct Case {
    int taxType;
    OldFile file;
    int year;
    const char* name;
  } cases[] = {
      {1, OldFile::kClient, 0, "kv&DB"},
      {1, OldFile::kYear, 2003, "kv&DB_03"},
      {1, OldFile::kPrint, 1999, "kv&PD_99"},
      {1, OldFile::kParagraph, 0, "kv&WD"},
      {1, OldFile::kYearParagraph, 2000, "kv&WD_00"},
      {2, OldFile::kYear, 2004, "kv2&DB04"},
      {3, OldFile::kPrint, 1994, "kv3&PD94"},
      {4, OldFile::kClient, 0, "kv5013&DB"},
      {4, OldFile::kYearParagraph, 2001, "kv5013&WD01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OldFilePath("root", c.taxType, c.file, c.year), platform::JoinPath("root", c.name));
  }
}

TEST(ConvertLogTest, EachLineOneWriteWithItsZeroByte) {
  testing::TempDir dir;
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  env.SetNowUnix(1000000000);  // Sun Sep  9 01:46:40 2001 UTC
  const std::string date = LogDateText();
  // Only the length and the year are checked, because the day and hour may shift with the local
  // time zone while 2001 holds in all of them.
  EXPECT_EQ(date.size(), 24u);
  EXPECT_EQ(date.find('\n'), std::string::npos);
  EXPECT_EQ(date.substr(20), "2001");

  ConvertLog log;
  ASSERT_TRUE(log.Open(dir.path(), 5013));  // makes the log folder
  // Counted after the log is open, so that writes made while opening it do not enter the sum.
  const uint64_t writes = env.Count(platform::FaultOp::kWrite);
  EXPECT_TRUE(log.Line("first"));
  EXPECT_TRUE(log.Line("***\nStart"));
  EXPECT_TRUE(log.Line("ends\n"));
  EXPECT_EQ(env.Count(platform::FaultOp::kWrite), writes + 3);
  log.Close();
  ConvertLog again;
  ASSERT_TRUE(again.Open(dir.path(), 5013));
  EXPECT_TRUE(again.Line("appended"));
  again.Close();
  const std::string nl = platform::kTextLineBreak;
  // Line breaks inside a text become the platform's own, and a text that already ends with one
  // gets no second. The zero bytes are added as characters, since a "\0" literal would append
  // nothing.
  const std::string want = "first" + nl + '\0' + "***" + nl + "Start" + nl + '\0' + "ends" + nl +
                           '\0' + "appended" + nl + '\0';
  const std::vector<uint8_t> bytes = testing::ReadFileBytes(ConvertLog::PathOf(dir.path(), 5013));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);
  EXPECT_EQ(platform::BaseName(ConvertLog::PathOf(dir.path(), 5013)), "dbcnvrt5013.txt");
}

// The builder's files, for each tax type: the run finds a family's members
// along the client database's link keys and its records by their numbers.
TEST(OldDbBuilderTest, FilesAndKeysForEveryTaxType) {
  recmgr::ResetCallLayerForTesting();
  testing::UseRecordManagerDouble();
  for (int t = 1; t <= 4; ++t) {
    SCOPED_TRACE(t);
    testing::TempDir dir;
    testing::OldDbBuilder b(dir.path(), t);
    OldClient head, spouse, kid;
    head.number = 10;
    spouse.number = 11;
    spouse.spouseLink = 10;
    kid.number = 12;
    kid.dependantLink = 10;
    ASSERT_EQ(b.AddClient(head), 0);
    ASSERT_EQ(b.AddClient(spouse), 0);
    ASSERT_EQ(b.AddClient(kid), 0);
    ASSERT_EQ(b.AddYear(2003, 7, 10, testing::OldYearRecord(true, {{1, "a"}})), 0);
    ASSERT_EQ(b.AddPage(2003, 2, 1, 10, testing::OldPrintPage(false)), 0);
    ASSERT_EQ(b.AddParagraph(10, testing::OldParagraph(1, 1, "x")), 0);
    ASSERT_EQ(b.AddParagraph(10, testing::OldParagraph(1, 2, "y")), 0);
    ASSERT_EQ(b.AddYearParagraph(2003, 3, 10, testing::OldParagraph(1, 1, "z")), 0);
    b.Close();

    CBtrvEx clients;
    ASSERT_EQ(clients.Init(b.Path(OldFile::kClient).c_str(), 0, nullptr), 0);
    std::vector<uint8_t> buf(1024);
    int32_t link = 10;
    ASSERT_EQ(clients.GetFixed(buf.data(), &link, 4, 2, nullptr), 0);  // spouse link
    // Client numbers stand at the start of the record, low byte first, so one byte is enough for
    // numbers this small. The head's own links are zero, so looking up 10 finds the spouse here
    // and the child below.
    EXPECT_EQ(buf[0], 11);
    ASSERT_EQ(clients.GetFixed(buf.data(), &link, 4, 3, nullptr), 0);  // dependant link
    EXPECT_EQ(buf[0], 12);
    CBtrvEx year;
    ASSERT_EQ(year.Init(b.Path(OldFile::kYear, 2003).c_str(), 0, nullptr), 0);
    unsigned len = 0;
    // The key is 7 x 10,000,000 + 10 = 70,000,010. The four bytes past the fixed part are a
    // two-byte keyword number, "a" and its NUL.
    EXPECT_EQ(year.Read(buf.data(), 1024, &len, 7 * kOldPlanKeyStep + 10, nullptr), 0);
    EXPECT_EQ(len, 20u + 4u);
    CBtrvEx print;
    ASSERT_EQ(print.Init(b.Path(OldFile::kPrint, 2003).c_str(), 0, nullptr), 0);
    // Page 1 of plan 2 for client 10 has the key 100,000,000 + 20,000,000 + 10 = 120,000,010.
    EXPECT_EQ(
        print.Read(buf.data(), 1024, &len, kOldPageKeyStep + 2 * kOldPlanKeyStep + 10, nullptr), 0);
    EXPECT_EQ(len, 160u);
    CBtrvEx para;
    ASSERT_EQ(para.Init(b.Path(OldFile::kParagraph).c_str(), 0, nullptr), 0);
    // Both paragraphs are filed under number 10, so a count of 2 shows that the file accepts
    // several records with the same number.
    EXPECT_EQ(para.GetRecordCount(), 2);
    EXPECT_TRUE(platform::Env::Default()->FileExists(b.Path(OldFile::kYearParagraph, 2003)));
  }
  recmgr::ResetCallLayerForTesting();
}

}  // namespace
}  // namespace kvw::dbsetup
