/*
 * Checks form-code mapping, page search and tree building against print queues made in memory.
 * Each test writes its elements with a PrintQueueBuilder, opens them through MemoryManager and
 * compares the pages, sums or rows that come out, mostly as short texts so that a failure shows
 * the whole layout. The searches hand back pages that the tests own through unique_ptr, and a
 * PrintPos_t passed from call to call carries the progress of a search. No state is shared between
 * tests.
 */
#include "printq/print_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "printq/print_rec_mgr.h"
#include "printq/printq_testing.h"

namespace kvw {
namespace {

using testing::MemoryManager;
using testing::PrintQueueBuilder;

// Undoes the packing of PrintQ_Page: the keyword's bytes in memory are the form code, so they are
// read as characters and not as a number. The bound of 4 keeps strnlen inside the int.
std::string CodeOf(PrintQ_Base* page) {
  const int packed = page->GetKeyword();
  return std::string(reinterpret_cast<const char*>(&packed),
                     strnlen(reinterpret_cast<const char*>(&packed), 4));
}

// Every page code the next-form search walks through, from the start.
std::vector<std::string> WalkPages(PrintRecMgr& m, const char* code, int keyword = 0,
                                   const char* text = nullptr) {
  std::vector<std::string> codes;
  PrintPos_t pos{};
  int error = 0;
  // The walk normally ends at the first search without a page. The guard turns a search that never
  // ends into a wrong list instead of a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    std::unique_ptr<PrintQ_Page> page(m.BuildPageNext(code, keyword, text, true, &pos, &error));
    if (!page) break;
    codes.push_back(CodeOf(page.get()));
  }
  return codes;
}

// The mapping depends on tax type and year as well as on the code: SI2 becomes S02 for 2019 but
// stays for 2020, F06 stays for 2019 but becomes F36 for 2020, and F11 stays for tax type 2. Lower
// case is accepted, and the two-character F1 comes back unchanged.
TEST(MapFormCodeTest, FoldsIndividualReturnFormsByYear) {
  struct Case {
    const char* code;
    int taxType;
    int year;
    const char* mapped;
  } cases[] = {
      {"F11", 1, 2019, "F31"}, {"f11", 1, 2019, "F31"}, {"FC5", 1, 2019, "F35"},
      {"SI2", 1, 2019, "S02"}, {"S82", 1, 2019, "S01"}, {"SI5", 1, 2019, "SC5"},
      {"FB4", 1, 2019, "F34"}, {"F06", 1, 2019, "F06"}, {"F06", 1, 2020, "F36"},
      {"SI2", 1, 2020, "SI2"}, {"S83", 1, 2020, "S01"}, {"FB6", 1, 2021, "F36"},
      {"F11", 2, 2019, "F11"}, {"F31", 1, 2019, "F31"}, {"T2S", 1, 2020, "T2S"},
      {"F1", 1, 2019, "F1"},
  };
  for (const Case& c : cases) {
    // Room for a code of three characters and its NUL.
    char out[4];
    MapFormCode(c.code, c.taxType, c.year, out);
    EXPECT_STREQ(out, c.mapped) << c.code << " " << c.taxType << " " << c.year;
  }
}

TEST(FindPageTest, SearchesByFormFoldKeywordAndText) {
  PrintQueueBuilder q;
  q.PageStart("F11").Text(5, "Ontario").PageEnd();
  q.PageStart("X01").Text(5, "quebec").PageEnd();
  q.PageStart("F21").Text(5, "Manitoba").Integer(6, 3).PageEnd();
  q.EndOfQueue();
  auto m = MemoryManager(q.Buffers(40), 1, 2019);
  // F01 is on no page of this queue; F11 and F21 are found because they fold to the same form for
  // tax type 1.
  EXPECT_EQ(WalkPages(*m, "F01"), (std::vector<std::string>{"F11", "F21"}));
  EXPECT_EQ(WalkPages(*m, "F01", 5, "MANITOBA"), (std::vector<std::string>{"F21"}));
  EXPECT_EQ(WalkPages(*m, "x01", 5, "Quebec"), (std::vector<std::string>{"X01"}));
  EXPECT_EQ(WalkPages(*m, "*", 6), (std::vector<std::string>{"F21"}));
  // An empty text asks for no particular value, just as a null one does.
  EXPECT_EQ(WalkPages(*m, "*", 6, ""), (std::vector<std::string>{"F21"}));
  // Form and text must match on the same page: Quebec stands only on X01, which is not an F01
  // form.
  EXPECT_TRUE(WalkPages(*m, "F01", 5, "Quebec").empty());
  // A corporation queue does not fold.
  auto t2 = MemoryManager(q.Buffers(40), 2, 2019);
  EXPECT_TRUE(WalkPages(*t2, "F01").empty());
  EXPECT_EQ(WalkPages(*t2, "F11"), (std::vector<std::string>{"F11"}));
}

TEST(FindPageTest, ANextSearchThatFindsNothingStartsOverAndTheStreamPositionStays) {
  PrintQueueBuilder q;
  q.PageStart("A01").PageEnd().PageStart("A02").PageEnd();
  auto m = MemoryManager(q.Buffers(1000));
  PrintElem_t e{};
  // One element is read first so that the saved position is not the start; a search that merely
  // rewound the stream would then fail the last check.
  ASSERT_TRUE(m->NextElement(&e));
  const PrintPos_t before = m->Tell();
  PrintPos_t pos{};
  int error = 0;
  std::unique_ptr<PrintQ_Page> p(m->BuildPageNext("*", 0, nullptr, true, &pos, &error));
  ASSERT_TRUE(p);
  EXPECT_EQ(CodeOf(p.get()), "A01");
  p.reset(m->BuildPageNext("*", 0, nullptr, true, &pos, &error));
  ASSERT_TRUE(p);
  EXPECT_EQ(CodeOf(p.get()), "A02");
  p.reset(m->BuildPageNext("*", 0, nullptr, true, &pos, &error));
  EXPECT_FALSE(p);
  // The failed search sets the position back to zero, which is why the next call finds A01 again.
  EXPECT_EQ(pos, (PrintPos_t{0, 0}));
  p.reset(m->BuildPageNext("*", 0, nullptr, true, &pos, &error));
  ASSERT_TRUE(p);
  EXPECT_EQ(CodeOf(p.get()), "A01");
  ASSERT_TRUE(m->Seek(before));
  PrintElem_t start{}, end{};
  ASSERT_TRUE(m->FindPage("A02", 0, nullptr, &start, &end));
  EXPECT_EQ(m->Tell(), before) << "a search returns to where the stream stood";
}

// Pages end at a page start, a page end or the end of the queue, in the
// search and in the tree alike: nothing of one page shows on another.
TEST(PageTreeTest, APageNeverRunsIntoTheNext) {
  PrintQueueBuilder q;
  // Amounts are given in hundredths. Keyword 7 stands once on the page (1.25) and once in the
  // table (2.50), so A01 sums to 3.75 when flattened and to 1.25 when the table keeps its own
  // fields.
  q.PageStart("A01").Amount(7, 125).TableStart(1).Amount(7, 250).PageEnd();  // table cut by a page
                                                                             // end
  q.PageStart("A02").Amount(7, 1000).TableStart(2).Amount(8, 1);             // ... by a page start
  q.PageStart("A03").Amount(7, 5).EndOfQueue().Amount(9, 1);  // nothing after the end counts
  for (bool flatten : {true, false}) {
    auto m = MemoryManager(q.Buffers(25));
    PrintPos_t pos{};
    int error = 0;
    std::vector<std::string> sums;
    for (;;) {
      std::unique_ptr<PrintQ_Page> page(m->BuildPageNext("*", 0, nullptr, flatten, &pos, &error));
      if (!page) break;
      char sum[32];
      // The result needs no check: without a match GetSum leaves an empty text, which would show
      // in the list.
      page->GetSum(7, sum, sizeof sum);
      sums.push_back(CodeOf(page.get()) + "=" + sum);
      unsigned p = 0;
      // A01 and A02 open a table, so only they have one to find, and only when not flattened.
      EXPECT_EQ(page->GetFirstChild(kPqTable, 0, &p) != nullptr,
                !flatten && CodeOf(page.get()) != "A03");
    }
    // Flattened, a table's fields are the page's own.
    EXPECT_EQ(sums, flatten ? (std::vector<std::string>{"A01=3.75", "A02=10.00", "A03=0.05"})
                            : (std::vector<std::string>{"A01=1.25", "A02=10.00", "A03=0.05"}));
    PrintElem_t start{}, end{};
    // Keyword 9 comes after the end of the queue, so no page has it.
    EXPECT_FALSE(m->FindPage("*", 9, nullptr, &start, &end));
    // Keyword 8 stands inside a table, which shows that the search looks into tables.
    EXPECT_TRUE(m->FindPage("A02", 8, nullptr, &start, &end));
    EXPECT_FALSE(m->FindPage("A02", 7, "0.05", &start, &end)) << "A02's table ends at A03";
    EXPECT_FALSE(m->FindPage("A01", 7, "10.00", &start, &end))
        << "A01's table ends at its page end";
  }
}

TEST(PageTreeTest, AFirstPageEndEndsThePageAndKeywordZeroMatchesAnyPage) {
  PrintQueueBuilder q;
  // The integer between the page end and the next page start belongs to no page, so a search for
  // keyword 5 must pass over A01.
  q.PageStart("A01").PageEnd().Integer(5, 1).PageStart("A02").Integer(5, 2).PageEnd();
  auto m = MemoryManager(q.Buffers(1000));
  EXPECT_EQ(WalkPages(*m, "*"), (std::vector<std::string>{"A01", "A02"}));
  EXPECT_EQ(WalkPages(*m, "*", 5), (std::vector<std::string>{"A02"}));
}

TEST(PageTreeTest, ParagraphsMergeByKeywordAndTheStreamEndEndsOne) {
  PrintQueueBuilder q;
  q.PageStart("P01").Paragraph(40, 1, 3, 1).Paragraph(40, 1, 3, 2).Paragraph(41, 1, 3, 1);
  q.Integer(5, 1).Paragraph(42, 1, 3, 9);  // the stream ends inside the last one
  auto m = MemoryManager(q.Buffers(1000));
  PrintPos_t pos{};
  int error = 0;
  std::unique_ptr<PrintQ_Page> page(m->BuildPageFirst("P01", 0, nullptr, true, &pos, &error));
  ASSERT_TRUE(page);
  // The two paragraphs of keyword 40 merge into one; with those of 41 and 42 and the integer that
  // makes four children.
  ASSERT_EQ(page->GetCount(), 4u);
  unsigned p = 0;
  // Each line's own text ends in "\n", and the paragraph adds "\r\n" after it.
  EXPECT_STREQ(page->GetFirstChild(kPqField, 40, &p)->GetText(),
               " Kw 3 Inst 1 ParaDb 1\n\r\n Kw 3 Inst 2 ParaDb 1\n\r\n");
  EXPECT_NE(page->GetFirstChild(kPqField, 41, &p), nullptr);
  // A paragraph is found as type kPqField, but its code stays that of a paragraph element.
  EXPECT_EQ(page->GetFirstChild(kPqField, 42, &p)->GetCode(), 18);
}

TEST(PageTreeTest, ChildLookupCountsTickFieldsAsFields) {
  PrintQueueBuilder q;
  q.PageStart("A01").Tick(5).Text(6, "x").Paragraph(7, 0, 1, 1).PageEnd();
  auto m = MemoryManager(q.Buffers(1000));
  PrintPos_t pos{};
  int error = 0;
  std::unique_ptr<PrintQ_Page> page(m->BuildPageFirst("A01", 0, nullptr, true, &pos, &error));
  ASSERT_TRUE(page);
  unsigned p = 0;
  EXPECT_EQ(page->GetFirstChild(kPqTick, 0, &p), nullptr);
  int found = 0;
  for (PrintQ_Base* c = page->GetFirstChild(kPqField, 0, &p); c;
       c = page->GetNextChild(kPqField, 0, &p)) {
    ++found;
  }
  // The tick field, the text and the paragraph all answer to kPqField.
  EXPECT_EQ(found, 3);
  EXPECT_EQ(page->GetFirstChild(kPqField, 5, &p)->GetType(), kPqTick);
  // Filled beforehand so that the check below proves GetSum empties the buffer even when it
  // returns false.
  char sum[8] = "x";
  EXPECT_FALSE(page->GetSum(5, sum, sizeof sum)) << "a tick field is not summed";
  EXPECT_STREQ(sum, "");
  PrintElem_t start{};
  start.code = 1;
  int bad = 0;
  // One element can serve as start and pushback here because the constructor returns before it
  // writes *pushback.
  PrintQ_Page wrong(m.get(), &start, &start, true, &bad);
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(wrong.GetCount(), 0u);
}

TEST(SplitRowsTest, RegroupsByColumnOrder) {
  // Keywords 1, 2, 3 are columns A, B, C; 9 takes no part.
  struct Case {
    const char* what;
    std::vector<int> keywords;  // the table's children in order
    std::vector<int> columns;
    std::string layout;  // children after the split: rows in brackets
  } cases[] = {
      {"two full rows", {1, 2, 3, 1, 2, 3}, {1, 2, 3}, "[1 2 3] [1 2 3]"},
      {"a column out of order starts a row", {1, 3, 2}, {1, 2, 3}, "[1 3] [2]"},
      {"a repeated column starts a row", {1, 1, 2}, {1, 2, 3}, "[1] [1 2]"},
      {"others before the first stay ahead, after it follow",
       {9, 1, 9, 2, 1},
       {1, 2},
       "9 [1 2] [1] 9"},
      {"a keyword listed twice takes its first column", {2, 1}, {1, 2, 1}, "[2] [1]"},
      {"no column matches", {1, 2}, {7}, "1 2"},
  };
  // In the fourth case, the first 9 comes before any column and leads. The second 9 does not break
  // the row, so 2 still joins 1; the last 1 goes back to column 0 and starts a row. In the fifth,
  // keyword 1 takes column 0 and not 2, so it cannot follow keyword 2 in one row.
  for (const Case& c : cases) {
    PrintQueueBuilder q;
    q.PageStart("A01").TableStart(1);
    for (int k : c.keywords) q.Integer(static_cast<uint16_t>(k), k);
    q.TableEnd().PageEnd();
    auto m = MemoryManager(q.Buffers(1000));
    PrintPos_t pos{};
    int error = 0;
    std::unique_ptr<PrintQ_Page> page(m->BuildPageFirst("A01:1", 0, nullptr, false, &pos, &error));
    ASSERT_TRUE(page);
    unsigned p = 0;
    auto* table = static_cast<PrintQ_Table*>(page->GetFirstChild(kPqTable, 1, &p));
    ASSERT_NE(table, nullptr);
    table->SplitRows(c.columns.data(), static_cast<int>(c.columns.size()));
    std::string layout;
    // Type 0 and keyword 0 accept each child, so rows and ungrouped fields come out in the order
    // the table holds them.
    for (PrintQ_Base* child = table->GetFirstChild(0, 0, &p); child;
         child = table->GetNextChild(0, 0, &p)) {
      if (!layout.empty()) layout += ' ';
      if (child->GetType() != kPqRow) {
        layout += std::to_string(child->GetKeyword());
        continue;
      }
      std::string row;
      unsigned rp = 0;
      for (PrintQ_Base* f = child->GetFirstChild(0, 0, &rp); f;
           f = child->GetNextChild(0, 0, &rp)) {
        row += (row.empty() ? "" : " ") + std::to_string(f->GetKeyword());
        // A regrouped field must point back to the row that now owns it.
        EXPECT_EQ(f->GetRow(), child);
      }
      layout += "[" + row + "]";
    }
    EXPECT_EQ(layout, c.layout) << c.what;
  }
}

TEST(SplitRowsTest, NullArraysAndHugeCountsTakeNothing) {
  PrintQueueBuilder q;
  q.PageStart("A01").TableStart(1).Integer(1, 1).TableEnd().PageEnd();
  auto m = MemoryManager(q.Buffers(1000));
  PrintPos_t pos{};
  int error = 0;
  std::unique_ptr<PrintQ_Page> page(m->BuildPageFirst("A01", 0, nullptr, false, &pos, &error));
  ASSERT_TRUE(page);
  unsigned p = 0;
  auto* table = static_cast<PrintQ_Table*>(page->GetFirstChild(kPqTable, 1, &p));
  std::vector<int> many(10000, 1);
  table->SplitRows(nullptr, 3);
  table->SplitRows(many.data(), 10000);
  table->SplitRows(many.data(), -1);
  EXPECT_EQ(table->GetFirstChild(kPqRow, 0, &p), nullptr);
  // The largest count accepted. The keyword repeats throughout the list, and the one field takes
  // its first column.
  table->SplitRows(many.data(), 9999);
  EXPECT_NE(table->GetFirstChild(kPqRow, 0, &p), nullptr);
}

// Regrouping is linear: 40,000 fields in 10,000 rows take well under a second.
TEST(SplitRowsTest, LargeTablesSplitInOnePass) {
  PrintQueueBuilder q;
  q.PageStart("A01").TableStart(1);
  // Keywords run 1, 2, 3, 4, 1 and so on. Each return from column 3 to column 0 starts a row, so
  // 40,000 fields make 10,000 rows with none left over.
  for (int i = 0; i < 40000; ++i) q.Integer(static_cast<uint16_t>(1 + i % 4), i);
  q.TableEnd().PageEnd();
  auto m = MemoryManager(q.Buffers(60000));
  PrintPos_t pos{};
  int error = 0;
  std::unique_ptr<PrintQ_Page> page(m->BuildPageFirst("A01", 0, nullptr, false, &pos, &error));
  ASSERT_TRUE(page);
  unsigned p = 0;
  auto* table = static_cast<PrintQ_Table*>(page->GetFirstChild(kPqTable, 1, &p));
  const int columns[] = {1, 2, 3, 4};
  table->SplitRows(columns, 4);
  EXPECT_EQ(table->GetCount(), 10000u);
}

TEST(PageSetTest, TakesListedPagesAndForCorporationsOnlyInListOrder) {
  PrintQueueBuilder q;
  q.PageStart("S01").Integer(1, 1).PageEnd();
  q.PageStart("X99").PageEnd();
  // S02 has no page end, so the S01 start that closes it must be handed on by the page and not
  // skipped. X99 before it is not listed and is passed over.
  q.PageStart("S02").Integer(1, 2).PageStart("S01").Integer(1, 3).PageEnd();
  for (int taxType : {1, 2}) {
    auto m = MemoryManager(q.Buffers(1000), taxType);
    PrintElem_t start{}, pushback{};
    // Fills start with the page-start element from which the set begins its walk.
    ASSERT_TRUE(m->FindPage("S01", 0, nullptr, &start, &pushback));
    PrintQ_PageSet set(m.get(), "S01, S02", &start, &pushback, true);
    EXPECT_EQ(set.GetType(), kPqPageSet);
    std::string codes;
    unsigned p = 0;
    for (PrintQ_Base* page = set.GetFirstChild(0, 0, &p); page; page = set.GetNextChild(0, 0, &p)) {
      codes += CodeOf(page) + " ";
    }
    // For tax type 2 the second S01 lies behind S02 in the list and ends the set; for type 1 the
    // order does not matter and the page is taken.
    EXPECT_EQ(codes, taxType == 2 ? "S01 S02 " : "S01 S02 S01 ") << taxType;
  }
}

}  // namespace
}  // namespace kvw
