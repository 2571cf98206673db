/*
 * Exercises PrintRecMgr, the page searches and trees built on it, the page reader and the
 * print-queue header export. The literal tests commit a family whose queue is spelled out in
 * bytes, open it again and compare what is decoded with hand-written texts, so one reading of the
 * format checks another. The remaining manager tests build queues in memory, without a family, to
 * reach cut, empty, oversized and chained buffers. The header test commits several queues for one
 * member and tells them apart by version number. Several tests also capture output, since messages
 * and traces are part of what they check.
 */
#include "printq/print_rec_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "family/family_testing.h"
#include "printq/page_reader.h"
#include "printq/print_tree.h"
#include "printq/printq_testing.h"

namespace kvw {
namespace {

using testing::CapturedOutput;
using testing::DecodeAll;
using testing::Decoded;
using testing::kPqFile;
using testing::kPqHead;
using testing::MemoryManager;
using testing::PqFamily;
using testing::PrintQueueBuilder;

constexpr int kYear = 2020;

// ----- the literal fixture: four records, written out byte by byte

// A 100-byte header: header size 100, version 3, language 'F', a date, the chain flag.
std::vector<uint8_t> LiteralHeader(bool chain) {
  // Bytes not set below stay zero, which also ends the 12 name characters, since the copy brings
  // no NUL of its own. Numbers are little-endian: the date bytes 00 10 5E 5F are 0x5F5E1000, or
  // 1600000000.
  std::vector<uint8_t> h(100, 0);
  std::memcpy(&h[8], "Gagnon Marie", 12);
  h[72] = 0x64;
  h[76] = 0x03;
  h[89] = 'F';
  h[90] = 0x00, h[91] = 0x10, h[92] = 0x5e, h[93] = 0x5f;  // 1600000000
  // This flag alone decides whether the reader goes on to the next buffer when this one runs out.
  h[98] = chain ? 1 : 0;
  return h;
}

// The stream begins right behind the 100-byte header, so the first element of a buffer made here
// lies at offset 100, not 0.
std::vector<uint8_t> Buffer(bool chain, const std::vector<uint8_t>& stream) {
  const std::vector<uint8_t> header = LiteralHeader(chain);
  std::vector<uint8_t> b(header.size() + stream.size());
  std::copy(header.begin(), header.end(), b.begin());
  std::copy(stream.begin(), stream.end(), b.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return b;
}

// The buffers are cut at awkward places on purpose: integer 20 straddles the first two, and page
// F02 ends at the end of the second without a page end. Any change to these bytes needs the same
// change in LiteralExpected and in the searches below that look for particular keywords.
std::vector<std::vector<uint8_t>> LiteralQueue() {
  std::vector<uint8_t> b0 = {
      0xE4, 'F',  '0',  '1',  0x01, 0x00,                                // page start F01
      0x01, 0x0A, 0x00, 0x2A, 0x00, 0x00, 0x00,                          // integer 10: 42
      0x00,                                                              // filler
      0x05,                                                              // unlisted code
      0x02, 0x0B, 0x00, 0x6A, 0xFF, 0xFF, 0xFF,                          // amount 11: -150 cents
      0x03, 0x0C, 0x00, 0x14, 0x1A, 0x99, 0xBE, 0x1C, 0x00, 0x00, 0x00,  // large 12: 123456789012
      0x06, 0x0D, 0x00,                                                  // tick 13
      0x07, 0x0E, 0x00, 'A',  'B',                                       // reference 14
      0x08, 0x0F, 0x00, 0xFE, 0xFF,                                      // short 15: -2
      0x09, 0x10, 0x00, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 64-bit 16: -5
      0x0A,                                                              // marker
      0x0B, 0x11, 0x00, 0x0C, 0x00, 0x59, 0x01,                          // pair 17: 12, 345
      0x0C, 0x10,                                                        // markers
      0x14, 0x12, 0x00, 0x01, 0x00, 0x02, 0x00,                          // pair 18: 1, 2
      0x15, 0x13, 0x00, 0x00, 0xCA, 0x9A, 0x3B,                          // long 19: 1000000000
      0x01, 0x14, 0x00, 0x01, 0x02,  // integer 20: first two bytes
  };
  // Joined with the 01 02 that closes b0, the value bytes are 01 02 03 04, which is 0x04030201 or
  // 67305985.
  std::vector<uint8_t> b1 = {0x03, 0x04};  // ... and the last two (67305985)
  // Text 21: 300 characters, of which 269 are kept.
  b1.insert(b1.end(), {0x04, 0x15, 0x00});
  // The decoder has to pass over the 31 characters it drops and the NUL as well; otherwise it
  // would take an 'x' for the code of the next element.
  b1.insert(b1.end(), 300, 'x');
  b1.push_back(0x00);
  b1.insert(b1.end(),
            {
                0x04, 0x16, 0x00, ' ',  ' ',  'A',  'b',  'c',  0x00,  // text 22: "  Abc"
                0x0E, 0x05, 0x00, 0x00, 0x00,                          // table 5
                0x01, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x00,              //   30: 1
                0x04, 0x1F, 0x00, 'a',  0x00,                          //   31: a
                0x01, 0x1E, 0x00, 0x02, 0x00, 0x00, 0x00,              //   30: 2
                0x04, 0x1F, 0x00, 'b',  0x00,                          //   31: b
                0x0F,                                                  // table end
                0x12, 0x28, 0x00, 0x01, 0x07, 0x00, 0x01, 0x00,  // paragraph 40: key 7, instance 1
                0xE2,                                            // page end
                0xE4, 'F',  '0',  '2',  0x01, 0x03,              // page start F02, reason 3
                0x01, 0x33, 0x00, 0x09, 0x00, 0x00, 0x00,  // integer 51: 9 (no page end follows)
            });
  // F03 starts here with F02 still open, so this page start is both the end of one page and the
  // beginning of the next.
  std::vector<uint8_t> b2 = {
      0xE4, 'F',  '0',  '3',  0x01, 0x00,        // page start F03
      0x01, 0x32, 0x00, 0x07, 0x00, 0x00, 0x00,  // integer 50: 7
      0xE2, 0xEF,                                // page end, end of queue
  };
  // Behind buffer 2's clear chain flag: never part of the queue.
  std::vector<uint8_t> b3 = {0xE4, 'F',  '0',  '4', 0x01, 0x00, 0x01,
                             0x32, 0x00, 0x07, 0,   0,    0,    0xE2};
  return {Buffer(true, b0), Buffer(true, b1), Buffer(false, b2), Buffer(true, b3)};
}

// The texts as the format defines them, written by hand.
std::vector<Decoded> LiteralExpected() {
  // Keyword -1 marks a page start, whose keyword is not compared. The filler and the unlisted code
  // 5 have no entry because they yield no element. A pair is written as four and five digits, so
  // 12 and 345 give 0012 and 00345. Instance byte 1 shows as 002, and paragraph 40 gives one entry
  // for each of its three lines.
  return {
      {228, -1, "F01 Inst: 002 Rsn 0"},
      {1, 10, "42"},
      {2, 11, "-1.50"},
      {3, 12, "1234567890.12"},
      {6, 13, "1"},
      {7, 14, "~WABF"},
      {8, 15, "-2"},
      {9, 16, "-5"},
      {10, 0, ""},
      {11, 17, "001200345"},
      {12, 0, ""},
      {16, 0, ""},
      {20, 18, "000100002"},
      {21, 19, "1000000000"},
      {1, 20, "67305985"},
      {4, 21, std::string(269, 'x')},
      {4, 22, "Abc"},
      {14, 5, ""},
      {1, 30, "1"},
      {4, 31, "a"},
      {1, 30, "2"},
      {4, 31, "b"},
      {15, 0, ""},
      {18, 40, "one"},
      {18, 40, "two"},
      {18, 40, "three"},
      {226, 0, ""},
      {228, -1, "F02 Inst: 002 Rsn 3"},
      {1, 51, "9"},
      {228, -1, "F03 Inst: 002 Rsn 0"},
      {1, 50, "7"},
      {226, 0, ""},
      {239, 0, ""},
  };
}

// The size check comes first because the loop indexes both vectors by the wanted size. Its ASSERT
// leaves only this helper, so the calling test still runs on after a mismatch.
void ExpectDecoded(const std::vector<Decoded>& got, const std::vector<Decoded>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].code, want[i].code) << i;
    // A page start leaves the element's keyword as it was, so its value there depends on what was
    // decoded before and says nothing about the page.
    if (want[i].keyword >= 0) {
      EXPECT_EQ(got[i].keyword, want[i].keyword) << i;
    }
    EXPECT_EQ(got[i].text, want[i].text) << i;
  }
}

// Commits the literal queue with its paragraph text and opens the family again from the file, so
// the tests read through real member records rather than from memory.
class LiteralQueueTest : public ::testing::Test {
 protected:
  // The order matters: the family has to be committed before InitializeFromFile can read it, and
  // the member can be looked up only after that.
  void SetUp() override {
    quiet_ = std::make_unique<CapturedOutput>();
    PqFamily f;
    f.queue = LiteralQueue();
    f.paragraphs = {{7, 1, "one\ntwo\nthree"}};
    testing::CommitPqFamily(f, kYear);
    ASSERT_TRUE(family_.InitializeFromFile(false));
    member_ = static_cast<CFamMemAllData*>(family_.GetMemberById(kPqHead));
    ASSERT_NE(member_, nullptr);
  }

  // Declared before family_, so the root is set up before the family object is constructed and is
  // still there when that object is destroyed.
  testing::FamilyRoot root_{1, kYear};
  CFamFile family_{kPqFile, kYear, 0, false};
  CFamMemAllData* member_ = nullptr;
  std::unique_ptr<CapturedOutput> quiet_;  // the unlisted code's message
};

TEST_F(LiteralQueueTest, DecodesEveryElementAcrossTheChainAndStopsAtItsEnd) {
  // Ends the fixture's capture before this test starts its own, so that the message about code 5
  // lands in out.
  quiet_.reset();
  CapturedOutput out;
  PrintRecMgr m(member_, 0, 1, false);
  EXPECT_EQ(m.GetVersion(), 3);
  EXPECT_EQ(m.GetLanguage(), 'F');
  EXPECT_EQ(m.GetDate(), 1600000000);
  ExpectDecoded(DecodeAll(m), LiteralExpected());
  // Compared after a single pass and before the second one below, because the stream holds one
  // unlisted code and the text must match exactly one message.
  EXPECT_EQ(out.text(), " PrintRecMgr::NextElement : Unidentifiable code 5\n");

  // The end stays the end: the position does not move on to record 33.
  const PrintPos_t end = m.Tell();
  EXPECT_EQ(end.buffer, 2);
  PrintElem_t e{};
  EXPECT_FALSE(m.NextElement(&e));
  EXPECT_EQ(m.Tell(), end);
  // Seeking to the end position succeeds because its buffer can be loaded, yet no element follows,
  // as the clear chain flag still holds after the seek.
  EXPECT_TRUE(m.Seek(m.Tell()));
  EXPECT_FALSE(m.NextElement(&e));
  m.Rewind();
  ExpectDecoded(DecodeAll(m), LiteralExpected());
}

// A position taken with Tell lies where the next read begins, which may be before the element
// itself. After integer 10 it is offset 113, the filler, while amount 11 has its code byte at 115;
// a seek there must skip the filler and the unlisted code again.
TEST_F(LiteralQueueTest, SeekToATellRepeatsTheElementInEveryBuffer) {
  PrintRecMgr m(member_, 0, 1, false);
  std::vector<std::pair<PrintPos_t, Decoded>> seen;
  PrintElem_t e{};
  for (;;) {
    // Asked before the read, since the answer is about the element to come. Later lines of a
    // paragraph have no stream position to return to, so of paragraph 40 only "one" is recorded.
    const bool continuation = m.InParagraph();
    const PrintPos_t at = m.Tell();
    if (!m.NextElement(&e)) break;
    if (!continuation) seen.push_back({at, {e.code, e.keyword, e.text}});
  }
  // Keeps the loop below from passing on a stream that ended early; the fixture gives 31 recorded
  // elements, its 33 less two continuation lines.
  ASSERT_GT(seen.size(), 20u);
  // In reverse, so nearly every seek changes buffer.
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    // After the first line of paragraph 40 has been read, the next seek must also end the
    // expansion; otherwise "two" would follow instead of the table end.
    ASSERT_TRUE(m.Seek(it->first));
    ASSERT_TRUE(m.NextElement(&e));
    // The keyword is left out of the comparison because a page start does not set it, and here the
    // element read before differs from the one in the first pass.
    EXPECT_EQ(e.code, it->second.code);
    EXPECT_EQ(e.text, it->second.text);
  }
}

TEST_F(LiteralQueueTest, PagesEndAtTheNextPageStartAndSearchesFindEveryPage) {
  PrintRecMgr m(member_, 0, 1, false);
  PrintPos_t pos{};
  int error = -1;
  std::unique_ptr<PrintQ_Page> page(m.BuildPageFirst("F01", 0, nullptr, false, &pos, &error));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(error, 0);
  unsigned p = 0;
  auto* table = static_cast<PrintQ_Table*>(page->GetFirstChild(kPqTable, 5, &p));
  ASSERT_NE(table, nullptr);
  // SplitRows groups the table's flat run of fields by these columns: 30, 31, 30, 31 becomes the
  // rows (1, a) and (2, b).
  const int columns[] = {30, 31};
  table->SplitRows(columns, 2);
  EXPECT_EQ(table->GetCount(), 2u);
  PrintQ_Base* row = table->GetFirstChild(kPqRow, 0, &p);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->GetFirstChild(kPqField, 31, &p)->GetText(), "a");
  PrintQ_Base* para = page->GetFirstChild(kPqField, 40, &p);
  ASSERT_NE(para, nullptr);
  // The three paragraph elements become one field, with a CR LF after each line, the last
  // included.
  EXPECT_STREQ(para->GetText(), "one\r\ntwo\r\nthree\r\n");

  // F02 has no page end: it ends where F03 starts, which the next search finds.
  std::vector<std::string> codes;
  // The position starts at (0, 0), and each hit moves it to the element that ended the page. The
  // search includes that position, so F03 is found although its page start is what ended F02.
  for (pos = {};;) {
    std::unique_ptr<PrintQ_Page> next(m.BuildPageNext("*", 0, nullptr, true, &pos, &error));
    if (!next) break;
    // The form code sits in the first three bytes of the packed keyword and the fourth is zero, so
    // the integer can be read as a terminated string.
    const int packed = next->GetKeyword();
    codes.emplace_back(reinterpret_cast<const char*>(&packed));
    char sum[16];
    // Only F03 holds keyword 50, so a sum found on another page would mean that the tree had taken
    // in elements beyond its page's end.
    EXPECT_EQ(next->GetSum(50, sum, sizeof sum), codes.back() == "F03") << codes.back();
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"F01", "F02", "F03"}));
  // A failed search resets the position to the start of the queue, so a caller that ignored the
  // null page would begin again at F01.
  EXPECT_EQ(pos, (PrintPos_t{0, 0}));
}

TEST_F(LiteralQueueTest, ThePageReaderReadsTheFixture) {
  PQPageRdr* h = KVWFlat_GetPQPageRdrHandle();
  int error = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, kYear, &error));
  // The part behind the colon picks table 5 within the page, and the row calls below walk that
  // table.
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01:T5", 0, nullptr, &error));
  const int columns[] = {30, 31};
  std::vector<std::string> rows;
  for (bool ok = KVWFlat_PQPageRdr_SeekRowFirst(h, columns, 2, 0); ok;
       ok = KVWFlat_PQPageRdr_SeekRowNext(h, 0)) {
    char a[8], b[8];
    ASSERT_TRUE(KVWFlat_PQPageRdr_GetField(h, 30, a, sizeof a, false));
    ASSERT_TRUE(KVWFlat_PQPageRdr_GetField(h, 31, b, sizeof b, false));
    rows.push_back(std::string(a) + b);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1a", "2b"}));
  // A value that straddles two buffers, found by its text.
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01", 20, "67305985", &error));
  char text[300];
  int type = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_GetFieldAndType(h, 11, text, sizeof text, &type));
  EXPECT_STREQ(text, "-1.50");
  // The type is the element's code in the stream, 2 for an amount.
  EXPECT_EQ(type, 2);
  // F04 exists only in the fourth record, which the clear chain flag of the third keeps out of the
  // queue.
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F04", 0, nullptr, &error));
  KVWFlat_ReleasePQPageRdrHandle(h);
}

// ----- buffers the record does not vouch for

TEST(PrintRecMgrTest, ShortBuffersEmptyBuffersAndHeaderSizesPastTheEnd) {
  // Each case places a doubtful buffer before or after a good one and checks whether the reader
  // passes over it to the next or stops there.
  PrintQueueBuilder q;
  q.PageStart("F01").Integer(1, 5).PageEnd();
  testing::PrintQueueHeader header;
  auto buffers = q.Buffers(1000, header);
  // Takes its buffer by value, so setting the chain flag leaves the original, here last or empty,
  // unchanged.
  auto chained = [&](std::vector<uint8_t> b) {
    b[98] = 1;
    return b;
  };
  std::vector<uint8_t> empty = testing::PrintBuffer(header, true, {});
  // Were the header size not checked against the buffer's length, integer 2 would show up as an
  // extra element or reading would start beyond the data. The set chain flag must still lead on to
  // the next buffer.
  std::vector<uint8_t> pastEnd = testing::PrintBuffer(header, true, {0x01, 0x02, 0, 9, 0, 0, 0});
  pastEnd[72] = 0xFF;  // header size 255: none of its bytes are stream
  std::vector<uint8_t> last = buffers[0];
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> buffers;
    size_t elements;
  } cases[] = {
      {"empty buffers are passed over", {empty, empty, chained(empty), last}, 4},
      {"a header size past the end leaves no stream", {pastEnd, last}, 4},
      {"a buffer under 100 bytes ends the stream", {chained(last), std::vector<uint8_t>(99, 0)}, 4},
      {"a first buffer under 100 bytes is no queue", {std::vector<uint8_t>(60, 0x01)}, 0},
      {"no buffer", {}, 0},
  };
  for (const Case& c : cases) {
    auto m = MemoryManager(c.buffers);
    // A 4 in the table is compared as 3: the page start, the integer and the page end of the good
    // buffer. A 0 is compared as it stands.
    EXPECT_EQ(DecodeAll(*m).size(), c.elements - (c.elements == 4 ? 1 : 0)) << c.what;
  }
}

// The work buffer takes the first buffer whole however long it is; a later
// buffer that does not fit ends the stream instead of being read in part.
TEST(PrintRecMgrTest, TheWorkBufferFitsTheFirstBufferAndALongerOneEndsTheStream) {
  // Each text takes 100 bytes: the code, two keyword bytes, 96 characters and the NUL. With the
  // header, n texts make 100 * n + 100 bytes, and the large limit passed to Buffers keeps them in
  // one buffer.
  auto texts = [](int n) {
    PrintQueueBuilder q;
    for (int i = 0; i < n; ++i) q.Text(1, std::string(96, 'a'));
    return q;
  };
  std::vector<uint8_t> first = texts(800).Buffers(1u << 20)[0];  // 80,100 bytes
  first[98] = 1;
  std::vector<uint8_t> longer = texts(801).Buffers(1u << 20)[0];
  // The second buffer is 80,200 bytes against 80,100 for the first. Exactly 800 elements means
  // that none of it was decoded; the 400-byte buffer below does fit and adds its three.
  auto m = MemoryManager({first, longer});
  EXPECT_EQ(DecodeAll(*m).size(), 800u);
  m = MemoryManager({first, texts(3).Buffers(1000)[0]});
  EXPECT_EQ(DecodeAll(*m).size(), 803u);
}

TEST(PrintRecMgrTest, APayloadCutByTheEndReadsItsMissingBytesAsZero) {
  PrintQueueBuilder q;
  // With the two missing high bytes read as zero, 34 12 becomes 0x00001234, which is 4660.
  q.Byte(1).Le(7, 2).Byte(0x34).Byte(0x12);  // integer 7: two of its four value bytes
  auto m = MemoryManager(q.Buffers(1000));
  auto all = DecodeAll(*m);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].keyword, 7);
  EXPECT_EQ(all[0].text, "4660");
  PrintQueueBuilder t;
  t.Byte(4).Le(8, 2).Byte('a').Byte('b');  // a text without its NUL
  m = MemoryManager(t.Buffers(1000));
  all = DecodeAll(*m);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text, "ab");
}

// Texts of every value element, in the C locale and in one whose decimal mark is a comma.
TEST(PrintRecMgrTest, ValueTextsDoNotDependOnTheLocale) {
  struct Case {
    const char* what;
    PrintQueueBuilder q;
    const char* text;
  };
  std::vector<Case> cases;
  // Each build function receives an empty queue and adds a single element, which the loop below
  // relies on when it expects exactly one.
  auto add = [&](const char* what, const char* text, auto&& build) {
    Case c{what, {}, text};
    build(c.q);
    cases.push_back(std::move(c));
  };
  add("amount", "-1.50", [](auto& q) { q.Amount(1, -150); });
  add("amount 0", "0.00", [](auto& q) { q.Amount(1, 0); });
  // The whole part is zero, so the minus sign has to come from the amount itself; formatting -1 /
  // 100 as an integer would lose it.
  add("amount -1", "-0.01", [](auto& q) { q.Amount(1, -1); });
  add("amount max", "21474836.47", [](auto& q) { q.Amount(1, 2147483647); });
  // Through a double, as the format's text is defined: 2^63 / 100 rounds to a multiple of 16.
  add("large amount", "-92233720368547760.00",
      [](auto& q) { q.LargeAmount(1, -9223372036854775807LL - 1); });
  // Written as a subtraction because the literal 2147483648 does not fit an int before the minus
  // is applied.
  add("integer min", "-2147483648", [](auto& q) { q.Integer(1, -2147483647 - 1); });
  add("64-bit", "9223372036854775807", [](auto& q) { q.Integer64(1, 9223372036854775807LL); });
  add("short", "-32768", [](auto& q) { q.Short(1, -32768); });
  // Four digits are a minimum for the first number, not a limit: 65535 keeps all five, and 0
  // follows as 00000.
  add("pair", "6553500000", [](auto& q) { q.Pair(1, 65535, 0, 20); });
  add("reference without language", "~ W12", [](auto& q) { q.Reference(1, '1', '2'); });
  // Leading blanks are dropped, while the trailing one is kept.
  add("text with leading blanks", "a b ", [](auto& q) { q.Text(1, "   a b "); });
  // Without a paragraph manager, the element's own numbers stand in for the text: key 9, instance
  // 2, and the byte 0xFF shown as the signed value -1.
  add("paragraph without manager", " Kw 9 Inst 2 ParaDb -1\n",
      [](auto& q) { q.Paragraph(1, 0xFF, 9, 2); });
  const char* locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "German_Germany.1252", "C"};
  // Copied into a string because later setlocale calls may overwrite the text that the returned
  // pointer refers to.
  std::string previous = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "comma"}) {
    if (std::string(locale) == "comma") {
      bool set = false;
      for (const char* l : locales) {
        if (std::setlocale(LC_ALL, l) != nullptr && std::string(l) != "C") {
          set = true;
          break;
        }
      }
      // Comma locales are installed separately on many systems, so when none can be set this pass
      // is skipped rather than failed.
      if (!set) continue;
    }
    for (const Case& c : cases) {
      testing::PrintQueueHeader header;
      // With a language in the header, a reference ends in that letter, as ~WABF does in the
      // literal queue; zero gives the form without it.
      header.language = 0;
      auto m = MemoryManager(c.q.Buffers(1000, header));
      auto all = DecodeAll(*m);
      ASSERT_EQ(all.size(), 1u) << c.what;
      EXPECT_EQ(all[0].text, c.text) << c.what << " in " << locale;
    }
  }
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(PrintRecMgrTest, TheTraceShowsEachHeaderAndAFailedLoad) {
  PrintQueueBuilder q;
  q.PageStart("T01").PageEnd();
  testing::PrintQueueHeader header;
  header.destination = 0xAB12;
  header.federal = "123456789RC0001";
  header.quebec = "1234567890QC000112";
  header.ontario = "ON1234567890ONTARIO";  // longer than its 16 bytes
  header.overflow = 'X';
  // The last argument makes the header 226 bytes long. The page start adds six bytes and the page
  // end one, which gives the length 233 expected in the trace.
  auto buffers = q.Buffers(1000, header, 226);
  buffers[0][98] = 1;  // a chain to a buffer that is not there
  CapturedOutput out;
  auto m = std::make_unique<PrintRecMgr>(std::make_unique<testing::MemoryQueue>(buffers), nullptr,
                                         0, 2, 2020, true);
  // The decoded elements are not needed; reading to the end is what makes the reader try the
  // chained buffer and report the failure.
  DecodeAll(*m);
  const std::string& t = out.text();
  EXPECT_NE(t.find("\nClient # 0,  Name : Tremblay Luc\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Buffer number: 0, Hdr+Variable data length: 233\n"), std::string::npos);
  EXPECT_NE(t.find("Destination: AB12\n"), std::string::npos);
  EXPECT_NE(t.find("Lang: E        \n"), std::string::npos);
  // The overflow byte 'X' is traced as its number, 88, and being set it also brings out the banner
  // checked last.
  EXPECT_NE(t.find("ChainBuffer: 1\nOverflow: 88 (binary) \n"), std::string::npos);
  EXPECT_NE(t.find("FederalAcct 123456789RC0001\n"), std::string::npos);
  EXPECT_NE(t.find("QuebecAcct  1234567890QC000112 \n"), std::string::npos);
  EXPECT_NE(t.find("OntarioAcct ON1234567890ONTA \n"), std::string::npos);
  EXPECT_NE(t.find("Failed reading next buffer\n\n///////"), std::string::npos);
  EXPECT_NE(t.find("///  O V E R F L O W !!!!!!!!   ///\n"), std::string::npos);
}

// ----- the header export

TEST(PrintQueueHeaderTest, SelectorsLengthsAndBadInput) {
  testing::FamilyRoot root(1, kYear);
  PqFamily f;
  PrintQueueBuilder q;
  q.PageStart("F01").PageEnd();
  testing::PrintQueueHeader header;
  // Every queue committed in this test has a different version, so the version byte in the result
  // shows which one a selector reached.
  header.version = 11;
  f.queue = q.Buffers(1000, header, 150);
  // The header is 150 bytes long here, yet the export must deliver exactly 100.
  testing::CommitPqFamily(f, kYear);
  {
    // A federal snapshot with its own version and a plan-2 print queue.
    CFamFile fam(kPqFile, kYear, 0, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    auto* m = static_cast<CFamMemAllData*>(fam.GetMemberById(kPqHead));
    header.version = 40;
    ASSERT_TRUE(testing::SetPrintQueue(m, q.Buffers(1000, header), 40, 0));
    header.version = 2;
    ASSERT_TRUE(testing::SetPrintQueue(m, q.Buffers(1000, header), 30, 2));
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err));
  }
  // A -1 in the error column means that the error is not compared. Selectors 50 and 6 fail with
  // error 0, the sign of an absent queue rather than a bad request. Selector 286 has 30 in its low
  // byte and must answer as 30 does. Lengths 99 and 101 show that only 100 is accepted.
  struct Case {
    int selector;
    int length;
    bool ok;
    int error;
    int version;
  } cases[] = {
      {0, 100, true, 0, 11},  {30, 100, true, 0, 11}, {256 + 30, 100, true, 0, 11},
      {2, 100, true, 0, 2},   {40, 100, true, 0, 40}, {50, 100, false, 0, 0},
      {6, 100, false, 0, 0},  {7, 100, false, -1, 0}, {0, 99, false, -1, 0},
      {0, 101, false, -1, 0},
  };
  for (const Case& c : cases) {
    // Filled with a marker and longer than any length asked for, so that a write past the
    // requested length can be seen, even for 101.
    std::vector<uint8_t> buffer(120, 0xEE);
    // The preset 77 and 55 show that the call writes its outputs itself, including the zero length
    // on failure.
    unsigned got = 77;
    int error = 55;
    EXPECT_EQ(KVW_FLAT_GetPrintQueueHdr(kPqFile, kPqHead, c.selector, buffer.data(), c.length, &got,
                                        &error),
              c.ok)
        << c.selector << " " << c.length;
    if (c.error >= 0) {
      EXPECT_EQ(error, c.error) << c.selector;
    }
    EXPECT_EQ(got, c.ok ? 100u : 0u);
    EXPECT_EQ(buffer[c.length], 0xEE) << "nothing past the length";
    if (c.ok) {
      // Byte 76 is the low byte of the little-endian version, enough for the small numbers used
      // here.
      EXPECT_EQ(buffer[76], c.version) << c.selector;
    }
  }
  std::vector<uint8_t> buffer(100);
  unsigned got = 0;
  int error = 0;
  EXPECT_FALSE(KVW_FLAT_GetPrintQueueHdr(kPqFile, kPqHead, 0, nullptr, 100, &got, &error));
  EXPECT_EQ(error, -1);
  EXPECT_FALSE(KVW_FLAT_GetPrintQueueHdr(kPqFile, kPqHead, 0, buffer.data(), 0, &got, &error));
  EXPECT_FALSE(KVW_FLAT_GetPrintQueueHdr(kPqFile, kPqHead, 0, buffer.data(), -5, &got, &error));
  EXPECT_FALSE(KVW_FLAT_GetPrintQueueHdr(kPqFile, kPqHead, 0, buffer.data(), 100, nullptr, &error));
  EXPECT_FALSE(
      KVW_FLAT_GetPrintQueueHdr(kPqFile + 7, kPqHead, 0, buffer.data(), 100, &got, &error));
  EXPECT_FALSE(KVW_FLAT_GetPrintQueueHdr(kPqFile, 999, 0, buffer.data(), 100, &got, &error));
  // The error pointer may be null, unlike the data and length pointers refused above.
  EXPECT_TRUE(KVW_FLAT_GetPrintQueueHdr(kPqFile, kPqHead, 0, buffer.data(), 100, &got, nullptr));
}

}  // namespace
}  // namespace kvw
