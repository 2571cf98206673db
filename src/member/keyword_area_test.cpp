/*
 * Pins down the byte format of a keyword area and the walk, copy and removal functions that work
 * on it, then the filter that takes certain keywords out of a buffer of such entries. Area builds
 * input through AppendEntry and Walk reads it back as keyword and text pairs; literal byte arrays
 * are used where the encoding itself or an irregular end matters. Filter wraps the raw pointer
 * interface of RemoveT2PermDataFromYearBuff and returns the shortened buffer, the collected
 * entries and the result together.
 */
#include "member/keyword_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "member/t2_perm_data.h"

namespace {

using kvw::kwarea::Entry;
using kvw::kwarea::Stop;
namespace kw = kvw::kwarea;

// Each pair becomes two keyword bytes, the text and a NUL, so {7, "k"} gives 4 bytes and {9998,
// ""} gives 3.
std::vector<uint8_t> Area(std::initializer_list<std::pair<int, std::string>> entries) {
  std::vector<uint8_t> a;
  for (const auto& [k, v] : entries) kw::AppendEntry(&a, static_cast<int16_t>(k), v);
  return a;
}

std::vector<std::pair<int, std::string>> Walk(const std::vector<uint8_t>& a, Stop stop) {
  std::vector<std::pair<int, std::string>> out;
  kw::ForEachEntry(a, 0, stop, [&](const Entry& e) {
    out.emplace_back(e.keyword, std::string(kw::ValueOf(a, e)));
    return true;
  });
  return out;
}

TEST(KeywordArea, EncodesLittleEndianKeywordMarkerTextAndNul) {
  std::vector<uint8_t> a;
  kw::AppendEntry(&a, 0x1234, "ab");
  // -2 is 0xFFFE, stored as FE FF; the marker byte FB goes between the keyword and the text.
  kw::AppendEntry(&a, -2, "x", /*marker=*/true);
  const std::vector<uint8_t> want = {0x34, 0x12, 'a', 'b', 0, 0xFE, 0xFF, 0xFB, 'x', 0};
  EXPECT_EQ(a, want);
  uint8_t small[4];
  EXPECT_EQ(kw::EncodeEntry(small, sizeof small, 1, "abc"), 0u);
  EXPECT_EQ(kw::EncodedSize("abc"), 6u);
}

TEST(KeywordArea, ReaderSkipsMarkerAndHandsOutSignedKeywords) {
  const std::vector<uint8_t> a = {0xFE, 0xFF, 0xFB, 'x', 'y', 0, 0x10, 0x00, 'v', 0};
  EXPECT_EQ(Walk(a, Stop::kShortTail),
            (std::vector<std::pair<int, std::string>>{{-2, "xy"}, {16, "v"}}));
}

// Where each stop rule ends a walk.
TEST(KeywordArea, StopRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> area;
    size_t short_tail;  // entries read by each rule
    size_t with_zero;
  };
  // With kShortTail a walk needs at least four bytes left. In the zero padding case 6 bytes remain
  // after the first entry, so 0, 0, 0 is read as keyword 0 with no text, and the last 3 bytes end
  // the walk: 2 entries. kShortTailOrZero stops at the first zero byte instead: 1 entry. That rule
  // looks at the low byte alone, so keyword 256 (0, 1) ends it too.
  const Case cases[] = {
      {"closing entry with empty value is three bytes", {1, 0, 'a', 0, 2, 0, 0}, 1, 1},
      {"four bytes are read", {1, 0, 'a', 0, 2, 0, 'b', 0}, 2, 2},
      {"zero padding", {1, 0, 'a', 0, 0, 0, 0, 0, 0, 0}, 2, 1},
      {"keyword with a zero low byte", {1, 0, 'a', 0, 0, 1, 'b', 0}, 2, 1},
      {"empty area", {}, 0, 0},
      {"three bytes", {1, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(c.area, Stop::kShortTail).size(), c.short_tail) << c.name;
    EXPECT_EQ(Walk(c.area, Stop::kShortTailOrZero).size(), c.with_zero) << c.name;
  }
}

TEST(KeywordArea, UnterminatedValueRunsToTheEndAndNoFurther) {
  const std::vector<uint8_t> a = {7, 0, 'a', 'b', 'c'};
  Entry e;
  ASSERT_TRUE(kw::ReadEntry(a, 0, Stop::kShortTail, &e));
  EXPECT_FALSE(e.terminated);
  EXPECT_EQ(kw::ValueOf(a, e), "abc");
  EXPECT_EQ(e.end, a.size());
  char text[16];
  EXPECT_EQ(kw::CopyValue(a, e, text, sizeof text), a.size());
  EXPECT_STREQ(text, "abc");
}

TEST(KeywordArea, CopyValueCutsAndResumesOneBytePastTheCut) {
  const std::vector<uint8_t> a = Area({{5, "abcdef"}});
  Entry e;
  ASSERT_TRUE(kw::ReadEntry(a, 0, Stop::kShortTail, &e));
  char text[4];
  // "abc" copied; 'd' stopped the copy, so the walk resumes at 'e'.
  EXPECT_EQ(kw::CopyValue(a, e, text, sizeof text), 2u + 4u);
  EXPECT_STREQ(text, "abc");
  // A value that exactly fills the buffer still steps past its NUL.
  char exact[7];
  EXPECT_EQ(kw::CopyValue(a, e, exact, sizeof exact), a.size());
  EXPECT_STREQ(exact, "abcdef");
  EXPECT_EQ(kw::CopyValue(a, e, nullptr, 0), a.size());
}

TEST(KeywordArea, FirstPartEndsAtSeparator) {
  EXPECT_EQ(kw::FirstPart("abc\xF1more"), "abc");
  EXPECT_EQ(kw::FirstPart("abc"), "abc");
  EXPECT_EQ(kw::FirstPart("\xF1"), "");
}

TEST(KeywordArea, RemoveEntriesReexaminesThePositionAndKeepsTheTail) {
  // The two 9 entries are neighbours: once the first is removed the second slides into its
  // position and would be missed if the walk moved on.
  std::vector<uint8_t> a = Area({{1, "a"}, {9, "x"}, {9, "yy"}, {2, "b"}});
  a.push_back(0);
  a.push_back(0);  // tail the walk does not reach
  const size_t n = kw::RemoveEntries(a.data(), a.size(), 0, Stop::kShortTailOrZero,
                                     [](const Entry& e) { return e.keyword == 9; });
  a.resize(n);
  std::vector<uint8_t> want = Area({{1, "a"}, {2, "b"}});
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(a, want);
}

// ----- the corporation permanent-data filter

struct Filtered {
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> removed;
  bool result;
};

Filtered Filter(std::vector<uint8_t> buf, unsigned capacity = 4096) {
  std::vector<char> removed(capacity + 1, '\x55');
  unsigned new_len = 0;
  // Starts nonzero so that a filter which left it unset would not pass for one that removed
  // nothing.
  unsigned removed_len = 99;
  const bool ok = RemoveT2PermDataFromYearBuff(reinterpret_cast<char*>(buf.data()),
                                               static_cast<unsigned>(buf.size()), &new_len,
                                               removed.data(), capacity, &removed_len);
  buf.resize(new_len);
  return {buf, std::vector<uint8_t>(removed.begin(), removed.begin() + removed_len), ok};
}

TEST(T2PermFilter, RemovesSinglesAndGroupsAndCollectsThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> kept;
    std::vector<uint8_t> removed;
  };
  // Keywords such as 135 and 116 go alone, while 241, 20530 and 107 take everything up to and
  // including the next 9999. In these cases a 9998 goes along when it is empty and the group comes
  // straight after it; with "long" as its value it takes 7 bytes instead of 3 and stays.
  const Case cases[] = {
      {"two singles in a row", Area({{135, "a"}, {116, "b"}, {7, "k"}}), Area({{7, "k"}}),
       Area({{135, "a"}, {116, "b"}})},
      {"9998 directly before a group goes with it",
       Area({{7, "k"}, {9998, ""}, {241, "g"}, {8, "in"}, {9999, ""}, {9, "after"}}),
       Area({{7, "k"}, {9, "after"}}), Area({{9998, ""}, {241, "g"}, {8, "in"}, {9999, ""}})},
      {"9998 followed by another keyword stays",
       Area({{9998, ""}, {7, "k"}, {241, "g"}, {9999, ""}, {8, "z"}}),
       Area({{9998, ""}, {7, "k"}, {8, "z"}}), Area({{241, "g"}, {9999, ""}})},
      {"9998 with a long value is not directly before",
       Area({{9998, "long"}, {20530, ""}, {9999, "x"}, {8, "z"}}), Area({{9998, "long"}, {8, "z"}}),
       Area({{20530, ""}, {9999, "x"}})},
      {"group without its close runs to the end", Area({{7, "k"}, {107, "g"}, {8, "in"}}),
       Area({{7, "k"}}), Area({{107, "g"}, {8, "in"}})},
      {"walk ends at a zero byte",
       [] {
         auto a = Area({{7, "k"}});
         // The zeros end the walk, so the 135 entry behind them is not removed and the kept bytes
         // must equal the input.
         a.insert(a.end(), {0, 0, 0, 0});
         auto b = Area({{135, "a"}});
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(),
       [] {
         auto a = Area({{7, "k"}});
         a.insert(a.end(), {0, 0, 0, 0});
         auto b = Area({{135, "a"}});
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(),
       {}},
  };
  for (const Case& c : cases) {
    const Filtered f = Filter(c.in);
    EXPECT_TRUE(f.result) << c.name;
    EXPECT_EQ(f.buffer, c.kept) << c.name;
    EXPECT_EQ(f.removed, c.removed) << c.name;
  }
}

TEST(T2PermFilter, TooSmallCollectorStillRemoves) {
  const auto in = Area({{135, "abc"}, {7, "k"}, {1002, "d"}});
  // 135 "abc" (6 bytes) fits, 0 + 6 < 7; 1002 "d" (4 bytes) does not, 6 + 4 >= 7.
  const Filtered f = Filter(in, 7);
  EXPECT_FALSE(f.result);
  // 1002 leaves the buffer although it was not collected; the false result tells the caller that
  // the collected bytes are incomplete.
  EXPECT_EQ(f.buffer, Area({{7, "k"}}));
  EXPECT_EQ(f.removed, Area({{135, "abc"}}));
  // Exactly the capacity does not fit: the sum must stay below it.
  EXPECT_FALSE(Filter(Area({{135, "abc"}}), 6).result);
}

TEST(T2PermFilter, ShortBufferIsLeftAsItIs) {
  // A walk needs four bytes, so even a keyword that is otherwise removed stays, and removed_len
  // still has to be set to 0.
  std::vector<char> buf = {'\x87', '\x00', '\x00'};  // keyword 135 and a NUL: 3 bytes
  unsigned new_len = 0;
  unsigned removed_len = 5;
  EXPECT_TRUE(RemoveT2PermDataFromYearBuff(buf.data(), 3, &new_len, nullptr, 0, &removed_len));
  EXPECT_EQ(new_len, 3u);
  EXPECT_EQ(removed_len, 0u);
  EXPECT_EQ(buf, (std::vector<char>{'\x87', 0, 0}));
}

// Without a collector the entries are only dropped (the roll-forward), so
// nothing can fail to fit.
TEST(T2PermFilter, WithoutCollectorRemovalsSucceed) {
  auto buf = Area({{125, "x"}, {7, "k"}});
  unsigned new_len = 0;
  EXPECT_TRUE(RemoveT2PermDataFromYearBuff(reinterpret_cast<char*>(buf.data()),
                                           static_cast<unsigned>(buf.size()), &new_len, nullptr, 0,
                                           nullptr));
  buf.resize(new_len);
  EXPECT_EQ(buf, Area({{7, "k"}}));
  // Finding nothing to remove counts as success too.
  auto plain = Area({{7, "k"}, {8, "l"}});
  EXPECT_TRUE(RemoveT2PermDataFromYearBuff(reinterpret_cast<char*>(plain.data()),
                                           static_cast<unsigned>(plain.size()), &new_len, nullptr,
                                           0, nullptr));
}

}  // namespace
