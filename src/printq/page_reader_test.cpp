/*
 * Drives the page reader through its flat handle calls against small families committed to a test
 * root: it seeks pages, tables and rows, reads fields and sums, searches keyword entries and asks
 * for system data. A family is committed first, then a client is started on the handle, and only
 * then do seeks and reads work, because a started client keeps the data it read until the next
 * start. The current page, table and row belong to the handle, so many expectations rest on the
 * call before them. StatusTextTest needs no family and calls its function directly.
 */
#include "printq/page_reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "family/family_testing.h"
#include "foundation/date_text.h"
#include "member/mem_rec.h"
#include "printq/printq_testing.h"
#include "printq/system_data.h"
#include "summary/status_bits.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::kPqFile;
using testing::kPqHead;
using testing::kPqSpouse;
using testing::PqFamily;
using testing::PrintQueueBuilder;

constexpr int kYear = 2020;

// Owns one reader handle for a scope, so a failed ASSERT, which returns from the test at once,
// still releases it. Copying is deleted because two owners would release the same handle twice.
struct Handle {
  Handle() : h(KVWFlat_GetPQPageRdrHandle()) {}
  ~Handle() { KVWFlat_ReleasePQPageRdrHandle(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator PQPageRdr*() const { return h; }
  PQPageRdr* h;
};

// The buffer starts as "unchanged", so a call that reports success without writing shows up as
// that word instead of passing for a value.
std::string Field(PQPageRdr* h, int keyword, bool sum = false) {
  char out[300] = "unchanged";
  if (!KVWFlat_PQPageRdr_GetField(h, keyword, out, sizeof out, sum)) return "<none>";
  return out;
}

// Three pages of a 2020 individual return: F01 and F11 fold together (each
// with table 3 of names and amounts), F02 has no table 3.
PrintQueueBuilder SessionQueue() {
  // Amounts are given in hundredths: 125 and 250 under keyword 150 add up to the "3.75" the tests
  // expect, and 1000 and 2050 in the table to "30.50".
  PrintQueueBuilder q;
  q.PageStart("F01").Text(100, "Smith").Amount(150, 125).Amount(150, 250);
  q.TableStart(3).Text(200, "child a").Amount(201, 1000).Text(200, "child b").Amount(201, 2050);
  q.TableEnd().PageEnd();
  q.PageStart("F11").Text(100, "Jones").TableStart(3).Text(200, "child c").Amount(201, 1);
  q.TableEnd().PageEnd();
  // Table 4 is present but empty, so a search for "F02:T3" fails on the table although the page
  // itself can be found.
  q.PageStart("F02").Text(100, "Lee").TableStart(4).TableEnd().PageEnd().EndOfQueue();
  return q;
}

// gtest builds a new fixture object for each test, so root_ is set up before the body runs and
// taken down after it. This class commits nothing by itself: a test calls Commit() or
// CommitSession() before it starts a client.
class PageReaderTest : public ::testing::Test {
 protected:
  void Commit(const PqFamily& f, int year = kYear) { testing::CommitPqFamily(f, year); }
  void CommitSession() {
    PqFamily f;
    // With 60 here against 1000 in the keyword tests, the queue is stored in smaller pieces, and
    // seeking has to cross from one buffer to the next.
    f.queue = SessionQueue().Buffers(60);
    Commit(f);
  }
  testing::FamilyRoot root_{1, kYear};
};

// Leads one handle through a chain of searches, each starting from the state the last one left. A
// name such as "F01:T3" makes the table the current element on a first search, while a next search
// stops at the page itself.
TEST_F(PageReaderTest, PagesTablesRowsAndFields) {
  CommitSession();
  Handle h;
  int error = -1;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, kYear, &error));
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01:T3", 0, nullptr, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Field(h, 100), "<none>") << "fields of the table, not of the page";
  const int columns[] = {200, 201};
  std::vector<std::string> rows;
  // Inside a row the sum covers that row only: 10.00, then 20.50, not the table's 30.50.
  for (bool ok = KVWFlat_PQPageRdr_SeekRowFirst(h, columns, 2, 0); ok;
       ok = KVWFlat_PQPageRdr_SeekRowNext(h, 0)) {
    rows.push_back(Field(h, 200) + "=" + Field(h, 201) + "/" + Field(h, 201, true));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"child a=10.00/10.00", "child b=20.50/20.50"}));
  EXPECT_EQ(Field(h, 200), "<none>") << "past the last row no element is current";

  // The current form code, for a length of 4 or more.
  char code[4] = "xx";
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetField(h, -1, code, 4, false)) << "no element, no form code";
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01", 0, nullptr, &error));
  EXPECT_TRUE(KVWFlat_PQPageRdr_GetField(h, -1, code, 4, false));
  EXPECT_STREQ(code, "F01");
  // Three bytes would hold two characters and the terminator, so the form code is refused rather
  // than cut. Ordinary text is cut, as "Jo" shows further down.
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetField(h, -1, code, 3, false));
  EXPECT_EQ(Field(h, 150, true), "3.75");
  EXPECT_EQ(Field(h, 201, true), "30.50") << "flattened: the table's fields are the page's";
  EXPECT_EQ(Field(h, 999, true), "<none>");
  // The next page of the folded group, named with its table part.
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageNext(h, "F01:T3", 0, nullptr, &error));
  // The hit is the F11 page, the next one of the group that F01 belongs to. Field 100 can be read
  // because the page is current and not its table.
  EXPECT_EQ(Field(h, 100), "Jones");
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekRowFirst(h, columns, 2, 0)) << "no table after a next search";
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPageNext(h, "F01:T3", 0, nullptr, &error));
  // The search before ran out of pages, so this one begins at the first page again and reaches
  // "child a" of F01. Unlike SeekPageNext it makes the table current, which is why the row search
  // now succeeds.
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageTableNext(h, "F01:T3", 0, nullptr, &error));
  EXPECT_TRUE(KVWFlat_PQPageRdr_SeekRowFirst(h, columns, 2, 0));
  EXPECT_EQ(Field(h, 200), "child a");
  // A page without the table asked for leaves no page.
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F02:T3", 0, nullptr, &error));
  EXPECT_EQ(Field(h, 100), "<none>");
  // Any page, by keyword and text; the form code is then the page's own.
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPage(h, "*", 100, "LEE", &error));
  EXPECT_TRUE(KVWFlat_PQPageRdr_GetField(h, -1, code, 4, false));
  EXPECT_STREQ(code, "F02");
  // Neither form code nor text depends on case, and F21 falls into the same folded group: the page
  // found is F11 with "Jones".
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "f21", 100, "jones", &error));
  int type = 0;
  char text[8];
  ASSERT_TRUE(KVWFlat_PQPageRdr_GetFieldAndType(h, 100, text, sizeof text, &type));
  EXPECT_EQ(type, 4);
  EXPECT_STREQ(text, "Jones");
  EXPECT_TRUE(KVWFlat_PQPageRdr_GetFieldAndType(h, 100, text, 3, &type));
  EXPECT_STREQ(text, "Jo");
}

// German locales write a decimal comma, so a sum formatted with the locale's separator would come
// out as "3,75".
TEST_F(PageReaderTest, SumsDoNotFollowTheHostLocale) {
  CommitSession();
  Handle h;
  int error = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, kYear, &error));
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01", 0, nullptr, &error));
  // setlocale returns a pointer to storage that a later call may overwrite, so the name is copied
  // before the locale changes.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // The name of the locale differs between platforms. The first one installed is taken; with none
  // installed the check runs in the locale that was set before.
  for (const char* l : {"de_DE.UTF-8", "de_DE.utf8", "German_Germany.1252"}) {
    if (std::setlocale(LC_ALL, l) != nullptr) break;
  }
  // This is an EXPECT because a failed ASSERT would return before the next line and leave the
  // changed locale to the tests that follow.
  EXPECT_EQ(Field(h, 150, true), "3.75") << std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, previous.c_str());
}

// Null handles and pointers, lengths of 0 or below and negative counts fail
// and write nothing past the length.
TEST_F(PageReaderTest, BadInputFailsAndWritesNothingPastTheLength) {
  CommitSession();
  Handle h;
  int error = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, kYear, &error));
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01:T3", 0, nullptr, &error));
  const int columns[] = {200, 201};
  // Four letters without a terminator: the check after the loop compares all four bytes, so even a
  // lone terminator written for length 0 or -1 would show.
  char out[4] = {'a', 'b', 'c', 'd'};
  int position = 0;
  int type = 0;
  // Only the target is set, to keyword 102, which PlainSearchesByKeywordAndWholeInstance finds as
  // a fixed field. The length is thus what the calls in the loop are refused for, not a missing
  // entry.
  PrintKwQuery_t query{0, 0, 0, 0, 102, 0, 0};
  for (int length : {0, -1}) {
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetField(h, 100, out, length, false));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetField(h, -1, out, length, false));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetFieldAndType(h, 100, out, length, &type));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetKeywordData(h, &query, out, length));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetKeywordDataFirst(h, 102, out, length, &position));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetKeywordDataNext(h, 102, out, length, &position));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetQKeywordDataFirst(h, &query, out, length, &position));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetQKeywordDataNext(h, &query, out, length, &position));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetSystemData(h, 9, out, length));
  }
  EXPECT_EQ(std::string(out, 4), "abcd");
  // From here on the length is usable and a pointer or a count is what is wrong.
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetField(h, 100, nullptr, 10, false));
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetFieldAndType(h, 100, out, 4, nullptr));
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetKeywordData(h, nullptr, out, 4));
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetKeywordDataFirst(h, 102, out, 4, nullptr));
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetQKeywordDataFirst(h, nullptr, out, 4, &position));
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetQKeywordDataNext(h, &query, out, 4, nullptr));
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekRowFirst(h, columns, -1, 0));
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPageFirst(h, nullptr, 0, nullptr, &error));
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPageNext(h, nullptr, 0, nullptr, nullptr));
  // A null handle: false, and the output emptied.
  char text[8] = "x";
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetField(nullptr, 100, text, sizeof text, false));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(KVWFlat_PQPageRdr_StartClient(nullptr, kPqFile, kPqHead, kYear, &error));
  EXPECT_FALSE(KVWFlat_PQPageRdr_StartClient_File(nullptr, "x", kPqHead, 0, kYear, 0));
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPage(nullptr, "F01", 0, nullptr, &error));
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekRowFirst(nullptr, columns, 2, 0));
  EXPECT_FALSE(KVWFlat_PQPageRdr_SeekRowNext(nullptr, 0));
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetSystemData(nullptr, 9, text, sizeof text));
  EXPECT_FALSE(KVWFlat_PQPageRdr_GetKeywordDataFirst(nullptr, 102, text, sizeof text, &position));
  KVWFlat_ReleasePQPageRdrHandle(nullptr);
  // The handle is still usable.
  EXPECT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01", 0, nullptr, nullptr));
}

TEST_F(PageReaderTest, StartsReadTheFileAnewAndAFailedStartLeavesNoClient) {
  CommitSession();
  const std::string path = root_.PathOf(kPqFile, kYear);
  const std::vector<uint8_t> before = testing::ReadFileBytes(path);
  {
    // The scope releases the handle before the file's bytes are compared, so a write made on
    // release would be noticed too.
    Handle h;
    int error = 0;
    // A missing file is not created, and a missing member starts nothing.
    EXPECT_FALSE(KVWFlat_PQPageRdr_StartClient(h, 555, 555, kYear, &error));
    EXPECT_EQ(error, kFamErrMissing);
    EXPECT_FALSE(platform::Env::Default()->FileExists(root_.PathOf(555, kYear)));
    ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, kYear, &error));
    ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01", 0, nullptr, &error));
    char out[32];
    // The start before this one worked and had a page open. After the failure neither system data,
    // keywords, fields nor pages answer, which shows that the earlier client is gone and not
    // quietly still in use.
    EXPECT_FALSE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, 4242, kYear, &error));
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetSystemData(h, 9, out, sizeof out));
    int position = 0;
    EXPECT_FALSE(KVWFlat_PQPageRdr_GetKeywordDataFirst(h, 102, out, sizeof out, &position));
    EXPECT_EQ(Field(h, 100), "<none>");
    EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F01", 0, nullptr, &error));
    // The spouse has no queue: started, but no page.
    ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqSpouse, kYear, &error));
    EXPECT_FALSE(KVWFlat_PQPageRdr_SeekPageFirst(h, "*", 0, nullptr, &error));
    // Item 9 gives the member's number. Getting the spouse's 101 proves that the client did start,
    // although it has no page to seek.
    ASSERT_TRUE(KVWFlat_PQPageRdr_GetSystemData(h, 9, out, sizeof out));
    EXPECT_STREQ(out, "101");
  }
  EXPECT_EQ(testing::ReadFileBytes(path), before) << "the reader never writes";

  // A file opened by path, then another file by number: the second is read,
  // not the first again.
  PqFamily other;
  PrintQueueBuilder q;
  q.PageStart("Z01").Text(1, "other").PageEnd();
  other.queue = q.Buffers(1000);
  // 300 serves as file number and member number alike, which is why the starts below pass it
  // twice.
  testing::CommitPqFamily(other, kYear, 300);
  Handle h;
  int error = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient_File(h, path.c_str(), kPqHead, 0, kYear, 0));
  EXPECT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "F02", 0, nullptr, &error));
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClientEx(h, 300, 300, 0, kYear, &error));
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "Z01", 0, nullptr, &error));
  EXPECT_EQ(Field(h, 1), "other");

  // A queue committed since the last start shows at the next start.
  {
    // The new queue is committed through a separate CFamFile while the handle stays started, so
    // the next seek shows whether the reader still works on its own earlier read.
    CFamFile fam(300, kYear, 0, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    PrintQueueBuilder q2;
    q2.PageStart("Z01").Text(1, "renewed").PageEnd();
    ASSERT_TRUE(testing::SetPrintQueue(static_cast<CFamMemAllData*>(fam.GetMemberById(300)),
                                       q2.Buffers(1000)));
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err));
  }
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "Z01", 0, nullptr, &error));
  EXPECT_EQ(Field(h, 1), "other") << "a started client keeps what it read";
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClientEx(h, 300, 300, 0, kYear, &error));
  ASSERT_TRUE(KVWFlat_PQPageRdr_SeekPageFirst(h, "Z01", 0, nullptr, &error));
  EXPECT_EQ(Field(h, 1), "renewed");
}

// ----- keyword data

class KeywordDataTest : public PageReaderTest {
 protected:
  // Keywords 1234 and 700 occur in both records, so an answer tells which record it came from: "p
  // 1" is permanent, "t 1" yearly. In the yearly list 500 opens a group and 600 a sub-group; 9989
  // closes the sub-group and 9999 the whole group. 9951 and 9952 are sub-entries 1 and 2 of the
  // 700 before them.
  void SetUp() override {
    PqFamily f;
    f.queue = SessionQueue().Buffers(1000);
    f.permanentEntries =
        testing::KeywordEntries({{1234, "a 2"}, {1234, "b 23"}, {1234, "c"}, {700, "p 1"}});
    // A value long enough to be cut, whose bytes past the cut look like an
    // entry of keyword 7001 (0x1B59).
    std::string trap = "AAAAA";
    // The low byte comes first, so these two bytes read as 0x1B59. They follow exactly five
    // letters, the point where a walk with a five-byte buffer goes on after cutting the value.
    trap += "\x59\x1B";
    trap += "BAD";
    f.yearly = testing::YearlyRecord({{1234, "y 23"},
                                      {1234, "z 2"},
                                      {5555, "q"},
                                      {7000, trap},
                                      {7001, "good"},
                                      {500, "grp 1"},
                                      {600, "sub 2"},
                                      {700, "t 1"},
                                      {9951, "s1"},
                                      {9952, "s2"},
                                      {9999, "-"},
                                      {500, "grp 2"},
                                      {600, "sub 2"},
                                      {700, "t 1"},
                                      {9951, "X1"},
                                      {9989, "-"},
                                      {700, "t 2"}});
    Commit(f);
    int error = 0;
    ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h_, kPqFile, kPqHead, kYear, &error));
  }
  std::string First(int k, int* position, int length = 64) {
    char out[64] = "unchanged";
    if (!KVWFlat_PQPageRdr_GetKeywordDataFirst(h_, k, out, length, position)) {
      return std::string("<none>") + out;
    }
    return out;
  }
  std::string Next(int k, int* position) {
    char out[64] = "unchanged";
    if (!KVWFlat_PQPageRdr_GetKeywordDataNext(h_, k, out, sizeof out, position)) {
      return std::string("<none>") + out;
    }
    return out;
  }
  // With next set, *position has to be the value left by an earlier search, because that search
  // goes on from there.
  std::string Query(PrintKwQuery_t q, int* position, bool next = false) {
    char out[64] = "unchanged";
    const bool ok = next
                        ? KVWFlat_PQPageRdr_GetQKeywordDataNext(h_, &q, out, sizeof out, position)
                        : KVWFlat_PQPageRdr_GetQKeywordDataFirst(h_, &q, out, sizeof out, position);
    return ok ? out : std::string("<none>") + out;
  }
  // As a member of the derived fixture the handle is destroyed before root_ in the base, so it is
  // released while the family root still exists.
  Handle h_;
};

// Keyword and instance travel in one number: 1234 + 100000 * 2 = 201234 asks for instance 2 of
// keyword 1234. With an instance the text is delivered up to its blank, "a"; without one it comes
// whole, "a 2". The yearly "y 23" and "z 2" do not appear, since the permanent record is searched
// first and a further search does not leave it.
TEST_F(KeywordDataTest, PlainSearchesByKeywordAndWholeInstance) {
  // Any start value but 0 will do: the check for 0 below then proves that the search wrote the
  // position.
  int pos = -7;
  EXPECT_EQ(First(102, &pos), "Name100") << "a fixed field of the permanent record";
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(First(1234 + 100000 * 2, &pos), "a");
  EXPECT_GT(pos, 0);
  // From the permanent record a further search stays there: "b 23" is no instance 2.
  EXPECT_EQ(Next(1234 + 100000 * 2, &pos), "<none>");
  EXPECT_EQ(First(1234 + 100000 * 23, &pos), "b");
  EXPECT_EQ(First(1234, &pos), "a 2");
  EXPECT_EQ(Next(1234, &pos), "b 23");
  EXPECT_EQ(Next(1234, &pos), "c");
  EXPECT_EQ(Next(1234, &pos), "<none>");
  EXPECT_EQ(First(5555, &pos), "q");
  // A negative position marks an entry of the yearly record, and a further search continues in
  // that record.
  EXPECT_LT(pos, 0);
  EXPECT_EQ(Next(5555, &pos), "<none>");
  pos = 0;
  EXPECT_EQ(Next(5555, &pos), "q") << "0 starts over";
  EXPECT_EQ(First(0, &pos), "<none>");
  EXPECT_EQ(First(4321, &pos), "<none>");
  EXPECT_EQ(First(1234, &pos, 2), "a") << "cut to the length";
}

TEST_F(KeywordDataTest, EntriesAreReadWholeWhateverTheCallersLength) {
  // The trap is real: a walk through a short buffer reads the cut value on as entries.
  CFamFile fam(kPqFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  CMemRec* yearly = static_cast<CFamMemAllData*>(fam.GetMemberById(kPqHead))->GetRec(22, 0);
  unsigned got = 0;
  char scratch[70000];
  ASSERT_TRUE(yearly->Get(scratch, sizeof scratch, &got, true));
  short keyword = 0;
  // Five bytes are too few for the value of entry 7000, so this walk meets the false entry 7001
  // with the text "BAD".
  char text[5];
  int position = 0;
  bool trapped = false;
  for (bool ok = yearly->GetFirstKw(&keyword, text, sizeof text, &position); ok;
       ok = yearly->GetNextKw(&keyword, text, sizeof text, &position)) {
    trapped = trapped || (keyword == 7001 && std::string(text) == "BAD");
  }
  ASSERT_TRUE(trapped);
  int pos = 0;
  // The reader gets the same short length but walks with a buffer of its own and cuts only the
  // copy it hands out. "good" and its terminator just fill the five bytes.
  EXPECT_EQ(First(7001, &pos, 5), "good");
}

// A query lists group, sub-group and target, each followed by its instance, and last the index of
// a sub-entry; 0 leaves a part open. {500, 2, 600, 2, 700, 1, 1} waits for "grp 2", then "sub 2",
// then "t 1", and takes 9951 there, since 9951 - 9950 = 1.
TEST_F(KeywordDataTest, QualifiedSearchesByGroupSubGroupTargetAndSubEntry) {
  int pos = 0;
  EXPECT_EQ(Query({500, 2, 600, 2, 700, 1, 1}, &pos), "X1");
  EXPECT_LT(pos, 0);
  EXPECT_EQ(Query({500, 1, 600, 2, 700, 1, 2}, &pos), "s2");
  EXPECT_EQ(Query({500, 1, 600, 3, 700, 1, 2}, &pos), "<none>");
  // With both instances 0 the first 500 and 600 will do. The 700 with "t 2" comes after 9989 has
  // closed the sub-group, and no further 600 opens one.
  EXPECT_EQ(Query({500, 0, 600, 0, 700, 2, 0}, &pos), "<none>")
      << "t 2 lies outside every sub-group";
  EXPECT_EQ(Query({0, 0, 0, 0, 700, 2, 0}, &pos), "t");
  // The permanent record's entry comes first; a further search stays there.
  EXPECT_EQ(Query({0, 0, 0, 0, 700, 0, 0}, &pos), "p 1");
  EXPECT_GT(pos, 0);
  EXPECT_EQ(Query({0, 0, 0, 0, 700, 0, 0}, &pos, true), "<none>");
  EXPECT_EQ(Query({0, 0, 0, 0, 700, 1, 0}, &pos), "p");
  // The permanent "p 1" already matches the target but has no sub-entry. The search runs on into
  // the yearly record, where the first 1234 ends that target; "t 1" then opens a new one, whose
  // 9951 is "s1".
  EXPECT_EQ(Query({0, 0, 0, 0, 700, 1, 1}, &pos), "s1") << "sub-entry of the first target";
  // The further search begins behind "s1" with no target open. The "t 1" of the second group opens
  // one, and its 9951 is "X1".
  EXPECT_EQ(Query({0, 0, 0, 0, 700, 1, 1}, &pos, true), "X1");
  pos = 0;
  EXPECT_EQ(Query({0, 0, 0, 0, 700, 0, 0}, &pos, true), "<none>") << "0 finds nothing";
  EXPECT_EQ(Query({0, 0, 0, 0, 0, 0, 0}, &pos), "<none>");
  EXPECT_EQ(Query({0, 0, 0, 0, 103, 0, 0}, &pos), "Luc") << "a fixed field";
  char out[64];
  PrintKwQuery_t q{500, 2, 600, 2, 700, 1, 1};
  ASSERT_TRUE(KVWFlat_PQPageRdr_GetKeywordData(h_, &q, out, sizeof out));
  EXPECT_STREQ(out, "X1");
}

// The same handle is started three times, so nothing read for one selector may serve the next:
// with plan 0's record still in place, selector 2 would find "q" as well.
TEST_F(KeywordDataTest, SnapshotSelectorsReadTheYearlyRecordOfPlanZero) {
  int error = 0;
  int pos = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClientEx(h_, kPqFile, kPqHead, 40, kYear, &error));
  EXPECT_EQ(First(5555, &pos), "q");
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClientEx(h_, kPqFile, kPqHead, 50, kYear, &error));
  EXPECT_EQ(First(5555, &pos), "q");
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClientEx(h_, kPqFile, kPqHead, 2, kYear, &error));
  EXPECT_EQ(First(5555, &pos), "<none>") << "plan 2's yearly record has no entries";
}

// ----- system data

TEST(StatusTextTest, FromTheYearStatusBits) {
  // Builds the status word from bit numbers, so the cases below can name bits instead of masks.
  auto bits = [](std::initializer_list<unsigned> set) {
    uint32_t w = 0;
    for (unsigned b : set) SetStatusBit(b, &w);
    return w;
  };
  // The rows fix which bit wins. Bit 14 alone gives "Printed", bit 6 beside it turns that back to
  // "WIP", and bit 3 on top of both gives "No return needed". Bit 3 has no such effect together
  // with bit 4, or for tax type 2.
  struct Case {
    uint32_t word;
    int taxType;
    const char* text;
  } cases[] = {
      {0, 1, "WIP"},
      {bits({11, 14}), 1, "Efile acknowledged"},
      {bits({14}), 1, "Printed"},
      {bits({14, 6}), 1, "WIP"},
      {bits({14, 6, 3}), 1, "No return needed"},
      {bits({3}), 2, "WIP"},
      {bits({3, 4}), 1, "WIP"},
  };
  for (const Case& c : cases) EXPECT_STREQ(pq::StatusText(c.word, c.taxType), c.text) << c.word;
}

// An item given too little room still returns true, but with an empty text instead of a cut one.
// An unknown item, 0 or 16, returns false and empties the output too. The limit can be more than
// the text needs: item 2 refuses 13 bytes although "100.P19" has seven characters. For item 13 it
// is exact: ten characters and the terminator make 11.
TEST(SystemDataTest, ItemsLengthsAndKeywordDates) {
  testing::FamilyRoot root(1, 2019);
  PqFamily f;
  PrintQueueBuilder q;
  q.PageStart("F01").PageEnd();
  f.queue = q.Buffers(1000);
  // The number after the date decides which item reads the entry: 3 goes to item 6, 13 to item 7,
  // 17 to items 12 and 13. "1-3 13" is the first entry for 13 but no full date, so item 7 gives
  // the next one, turned from day-month-year into "2019-07-02T00:00:00".
  f.yearly = testing::YearlyRecord({{12502, "15-03-2020 3"},
                                    {12502, "1-3 13"},
                                    {12502, "02-07-2019 13"},
                                    {12502, "31-12-2021 17 extra"}});
  testing::CommitPqFamily(f, 2019);
  Handle h;
  int error = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, 2019, &error));
  // Item 15 is compared with this value after the same conversion, so the number has to agree with
  // the date the test queue carries.
  int32_t queueDate = 1600000000;
  char dateText[21];
  KVFlat_BinaryDateToYYYYDDMMHHMMSS(&queueDate, dateText);
  struct Case {
    int item;
    int length;
    bool ok;
    std::string text;  // "@" for a date and time text
  } cases[] = {
      {1, 5, true, "AC01"},
      {1, 4, true, ""},
      {2, 14, true, "100.P19"},
      {2, 13, true, ""},
      {3, 19, true, "WIP"},
      {3, 3, true, ""},
      {4, 21, true, "@"},
      {4, 20, true, ""},
      {5, 21, true, "@"},
      {6, 20, true, "2020-03-15T00:00:00"},
      {6, 19, true, ""},
      {7, 20, true, "2019-07-02T00:00:00"},
      {8, 6, true, "false"},
      {8, 5, true, ""},
      {9, 12, true, "100"},
      {9, 3, true, ""},
      {10, 12, true, "2019"},
      {11, 12, true, ""},
      {12, 20, true, "2021-12-31T00:00:00"},
      {13, 11, true, "31-12-2021"},
      {13, 10, true, ""},
      {14, 6, true, "false"},
      {15, 21, true, dateText},
      {15, 20, true, ""},
      {16, 30, false, ""},
      {0, 30, false, ""},
  };
  // The day may be padded with a blank, hence the [ \d]. Items 4 and 5 are checked by this shape
  // only, not by value.
  const std::regex dateTime(R"(\d{4}-\d\d-[ \d]\dT\d\d:\d\d:\d\d)");
  for (const Case& c : cases) {
    // One byte more than the length stands behind the buffer as a guard. The 'x' in front tells an
    // emptied output from one that was never written.
    std::vector<char> out(static_cast<size_t>(c.length) + 1, '#');
    out[0] = 'x';
    EXPECT_EQ(KVWFlat_PQPageRdr_GetSystemData(h, c.item, out.data(), c.length), c.ok) << c.item;
    EXPECT_EQ(out.back(), '#') << "item " << c.item << ": nothing past the length";
    const std::string got = out.data();
    if (c.text == "@") {
      EXPECT_TRUE(std::regex_match(got, dateTime)) << c.item << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << "item " << c.item << " length " << c.length;
    }
  }
}

}  // namespace
}  // namespace kvw
