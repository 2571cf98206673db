#include "engine/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "engine/engine_fixtures.h"

namespace kvw::engine {
namespace {

FastTrieveKeySpec Key(int16_t length, uint16_t flags) {
  FastTrieveKeySpec k = {};
  k.position = 1;
  k.length = length;
  k.flags = flags;
  return k;
}

class KeyIndexTest : public ::testing::Test {
 protected:
  std::vector<unsigned char> table_ = fixtures::NordaTable();
  const unsigned char* T(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
  // The sequence numbers along the whole index, by Get First and Get Next.
  std::vector<int32_t> Walk(CKeyIndex& index) {
    std::vector<int32_t> seqs;
    int32_t seq = 0;
    for (int rc = index.Find(kOpGetFirst, nullptr, &seq); rc == 0;
         rc = index.Find(kOpGetNext, nullptr, &seq)) {
      seqs.push_back(seq);
    }
    return seqs;
  }
  int FindBinary(CKeyIndex& index, int op, int32_t key, int32_t* seq) {
    int32_t buffer = key;
    return index.Find(op, &buffer, seq);
  }
};

TEST_F(KeyIndexTest, BinarySearchesByOperation) {
  CKeyIndex index(nullptr, Key(4, 5), table_.data(), 10);
  const int32_t values[] = {10, 20, 20, 30};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(index.AddBinary(i + 1, values[i]), 0);
  struct Case {
    int op;
    int32_t key;
    int status;
    int32_t seq;
  } cases[] = {
      {kOpGetGreaterOrEqual, 20, 0, 2}, {kOpGetLessOrEqual, 20, 0, 3},
      {kOpGetLessOrEqual, 5, 9, 0},     {kOpGetEqual, 25, 4, 0},
      {kOpGetEqual, 20, 0, 2},          {kOpGetGreaterOrEqual, 21, 0, 4},
      {kOpGetGreaterOrEqual, 31, 9, 0}, {kOpGetLessOrEqual, 99, 0, 4},
      {kOpGetGreaterOrEqual, 0, 0, 1},  {kOpGetLessOrEqual, 29, 0, 3},
  };
  for (const Case& c : cases) {
    int32_t seq = 0, key = c.key;
    EXPECT_EQ(index.Find(c.op, &key, &seq), c.status) << c.op << " " << c.key;
    if (c.status == 0) {
      EXPECT_EQ(seq, c.seq) << c.op << " " << c.key;
      EXPECT_EQ(key, values[c.seq - 1]);  // the key buffer receives the entry's value
    }
  }
  int32_t seq = 0;
  EXPECT_EQ(index.Find(kOpGetLast, nullptr, &seq), 0);
  EXPECT_EQ(seq, 4);
  EXPECT_EQ(index.Find(kOpGetNext, nullptr, &seq), 9);
  EXPECT_EQ(index.Find(8, nullptr, &seq), -1);
}

// Binary keys compare as unsigned numbers, as the record manager's binary
// flag defines them; only an extended integer type makes a key signed. The
// order must hold both after the first sort (radix) and for later changes.
TEST_F(KeyIndexTest, BinaryOrderFollowsTheKeyType) {
  auto extended = [](uint8_t type) {
    FastTrieveKeySpec k = Key(4, kKeyFlagExtendedType | kKeyFlagDuplicates);
    k.extendedType = type;
    return k;
  };
  const int32_t values[] = {-1, 5, INT32_MIN, 7, 0};
  struct Case {
    FastTrieveKeySpec key;
    std::vector<int32_t> order;  // sequence numbers (value i is seq i + 1)
    int32_t lessOrEqualMinus2;   // seq found by Get Less or Equal -2; 0 = none (9)
  } cases[] = {
      {Key(4, kKeyFlagBinary), {5, 2, 4, 3, 1}, 3},
      {extended(kExtendedUnsignedBinary), {5, 2, 4, 3, 1}, 3},
      {extended(kExtendedInteger), {3, 1, 5, 2, 4}, 3},
      {extended(kExtendedAutoIncrement), {3, 1, 5, 2, 4}, 3},
  };
  for (const Case& c : cases) {
    for (bool changedLater : {false, true}) {
      CKeyIndex index(nullptr, c.key, table_.data(), 10);
      ASSERT_TRUE(index.IsBinary());
      for (int i = 0; i < 5; ++i) {
        if (changedLater) {
          ASSERT_EQ(index.AddBinary(i + 1, 1), 0);
        } else {
          ASSERT_EQ(index.AddBinary(i + 1, values[i]), 0);
        }
      }
      if (changedLater) {
        Walk(index);  // sorted now: the values change one by one
        for (int i = 0; i < 5; ++i) ASSERT_EQ(index.SetBinary(i + 1, values[i]), 0);
      }
      EXPECT_EQ(Walk(index), c.order) << c.key.extendedType << " " << changedLater;
      int32_t seq = 0;
      EXPECT_EQ(FindBinary(index, kOpGetLessOrEqual, -2, &seq), 0);
      EXPECT_EQ(seq, c.lessOrEqualMinus2);
    }
  }
}

TEST_F(KeyIndexTest, EmptyIndexes) {
  CKeyIndex binary(nullptr, Key(4, 4), table_.data(), 0);
  CKeyIndex text(nullptr, Key(8, 0), table_.data(), 0);
  struct Case {
    int op;
    int binaryStatus;
    int textStatus;
  } cases[] = {{kOpGetEqual, 4, 4},    {kOpGetGreaterOrEqual, 9, 4}, {kOpGetLessOrEqual, 9, 4},
               {kOpGetFirst, 9, 9},    {kOpGetLast, 9, 9},           {kOpGetNext, 9, 9},
               {kOpGetPrevious, 9, 9}, {kOpGetByPercentage, 9, 9},   {kOpGetDirect, 8, 8}};
  for (const Case& c : cases) {
    char key[16] = "A";
    int32_t seq = 1;
    EXPECT_EQ(binary.Find(c.op, key, &seq), c.binaryStatus) << c.op;
    seq = 1;
    EXPECT_EQ(text.Find(c.op, key, &seq), c.textStatus) << c.op;
  }
}

TEST_F(KeyIndexTest, EqualValuesComeInSequenceOrder) {
  CKeyIndex index(nullptr, Key(4, 5), table_.data(), 10);
  for (int32_t seq : {5, 3, 9}) ASSERT_EQ(index.AddBinary(seq, 7), 0);
  EXPECT_EQ(Walk(index), (std::vector<int32_t>{3, 5, 9}));
  for (int32_t seq : {4, 1}) ASSERT_EQ(index.SetBinary(seq, 7), 0);  // after the sort
  ASSERT_EQ(index.AddBinary(2, 6), 0);
  EXPECT_EQ(Walk(index), (std::vector<int32_t>{2, 1, 3, 4, 5, 9}));
}

TEST_F(KeyIndexTest, TextKeysCompareCollated) {
  CKeyIndex index(nullptr, Key(6, 35), table_.data(), 10);
  // The texts as a record would give them: through the table already.
  ASSERT_EQ(index.AddText(1, T("ABCD")), 0);
  ASSERT_EQ(index.AddText(2, T("ABCDEF")), 0);
  ASSERT_EQ(index.AddText(3, T("ABCDEE")), 0);
  ASSERT_EQ(index.AddText(4, T("AB")), 0);
  ASSERT_EQ(index.AddText(5, T("\xC9"
                               "A")),
            0);
  EXPECT_EQ(Walk(index), (std::vector<int32_t>{4, 1, 3, 2, 5}));

  char key[16] = "abcdee";  // a search key goes through the table
  int32_t seq = 0;
  ASSERT_EQ(index.Find(kOpGetEqual, key, &seq), 0);
  EXPECT_EQ(seq, 3);
  EXPECT_STREQ(key, "ABCDEE");
  std::strcpy(key, "abcdeg");
  EXPECT_EQ(index.Find(kOpGetEqual, key, &seq), 4);
  ASSERT_EQ(index.Find(kOpGetGreaterOrEqual, key, &seq), 0);
  EXPECT_EQ(seq, 5);
  std::strcpy(key, "ABCDEFXYZ");  // compared over the key length only
  ASSERT_EQ(index.Find(kOpGetEqual, key, &seq), 0);
  EXPECT_EQ(seq, 2);
  EXPECT_EQ(std::string(key, 7), std::string("ABCDEF") + 'X');  // six bytes, no more

  // A changed key moves its entry: "ABCD" becomes "ABC".
  ASSERT_EQ(index.SetText(1, T("ABC")), 0);
  std::strcpy(key, "ABCD");
  EXPECT_EQ(index.Find(kOpGetEqual, key, &seq), 4);
  std::strcpy(key, "ABC");
  ASSERT_EQ(index.Find(kOpGetEqual, key, &seq), 0);
  EXPECT_EQ(seq, 1);
  EXPECT_TRUE(index.ContainsText(T("ABCDEF")));
  EXPECT_FALSE(index.ContainsText(T("ABCD")));
  EXPECT_TRUE(index.CheckConsistency());
}

TEST_F(KeyIndexTest, CursorStaysOnItsEntry) {
  CKeyIndex index(nullptr, Key(4, 5), table_.data(), 100);
  for (int32_t s = 1; s <= 100; ++s) ASSERT_EQ(index.AddBinary(s, s * 10), 0);
  int32_t seq = 0;
  ASSERT_EQ(FindBinary(index, kOpGetEqual, 500, &seq), 0);
  // Entries added before it shift its position, not the cursor.
  for (int32_t s = 101; s <= 300; ++s) ASSERT_EQ(index.SetBinary(s, 1), 0);
  EXPECT_EQ(index.CursorIndex(), 249u);
  ASSERT_EQ(index.Find(kOpGetNext, nullptr, &seq), 0);
  EXPECT_EQ(seq, 51);
  ASSERT_EQ(index.Find(kOpGetPrevious, nullptr, &seq), 0);
  EXPECT_EQ(seq, 50);

  // It follows its entry when the value changes.
  ASSERT_EQ(index.SetBinary(50, 995), 0);
  ASSERT_EQ(index.Find(kOpGetNext, nullptr, &seq), 0);
  EXPECT_EQ(seq, 100);
  ASSERT_EQ(index.Find(kOpGetPrevious, nullptr, &seq), 0);
  EXPECT_EQ(seq, 50);

  // Its entry removed, it stands between the neighbours: Get Next gives the
  // one that followed, Get Previous the one before.
  ASSERT_EQ(FindBinary(index, kOpGetEqual, 700, &seq), 0);
  ASSERT_EQ(index.Remove(70), 0);
  ASSERT_EQ(index.Find(kOpGetNext, nullptr, &seq), 0);
  EXPECT_EQ(seq, 71);
  ASSERT_EQ(index.Remove(71), 0);
  ASSERT_EQ(index.Find(kOpGetPrevious, nullptr, &seq), 0);
  EXPECT_EQ(seq, 69);
  EXPECT_TRUE(index.CheckConsistency());
}

TEST_F(KeyIndexTest, CursorKeepsItsPlaceAcrossARebuild) {
  CKeyIndex index(nullptr, Key(6, 35), table_.data(), 10);
  const char* names[] = {"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS"};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(index.AddText(i + 1, T(names[i])), 0);
  char key[16] = "CLARK";
  int32_t seq = 0;
  ASSERT_EQ(index.Find(kOpGetEqual, key, &seq), 0);
  // Rebuilt from a file where another process removed CLARK and added CARTER.
  index.Clear();
  for (int i : {0, 1, 3, 4}) ASSERT_EQ(index.AddText(i + 1, T(names[i])), 0);
  ASSERT_EQ(index.AddText(9, T("CARTER")), 0);
  ASSERT_EQ(index.Find(kOpGetNext, nullptr, &seq), 0);
  EXPECT_EQ(seq, 4);
  ASSERT_EQ(index.Find(kOpGetPrevious, nullptr, &seq), 0);
  EXPECT_EQ(seq, 9);
  // Its record still there after the next rebuild: the cursor is on it again.
  index.Clear();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(index.AddText(i + 1, T(names[i])), 0);
  ASSERT_EQ(index.AddText(9, T("CARTER")), 0);
  ASSERT_EQ(index.Find(kOpGetNext, nullptr, &seq), 0);
  EXPECT_EQ(seq, 3);
}

TEST_F(KeyIndexTest, PositionsByPercentageAndSequence) {
  CKeyIndex index(nullptr, Key(4, 5), table_.data(), 20000);
  for (int32_t s = 1; s <= 10000; ++s) ASSERT_EQ(index.AddBinary(s, 10001 - s), 0);
  struct Case {
    int32_t percent;
    int32_t seq;
  } cases[] = {{0, 10000}, {5000, 5000}, {9990, 10}, {9999, 1}, {10000, 1}, {12000, 1}};
  for (const Case& c : cases) {
    int32_t seq = c.percent;
    ASSERT_EQ(index.Find(kOpGetByPercentage, nullptr, &seq), 0);
    EXPECT_EQ(seq, c.seq) << c.percent;
  }
  int32_t seq = 2500;
  ASSERT_EQ(index.Find(kOpGetDirect, nullptr, &seq), 0);
  EXPECT_EQ(index.CursorIndex(), 7500u);
  ASSERT_EQ(index.Find(kOpGetNext, nullptr, &seq), 0);
  EXPECT_EQ(seq, 2499);
  seq = 10001;
  EXPECT_EQ(index.Find(kOpGetDirect, nullptr, &seq), 8);
}

TEST_F(KeyIndexTest, ExtraKeyHoldsRepeatsAndLosesThemTogether) {
  FastTrieveKeySpec extra = {};
  extra.position = -1;
  extra.length = 256;
  extra.flags = 35;
  CKeyIndex index(nullptr, extra, table_.data(), 0, true);
  ASSERT_EQ(index.AddText(7, T("SMITH")), 0);
  ASSERT_EQ(index.AddText(7, T("JONES")), 0);
  ASSERT_EQ(index.AddText(8, T("SMITH")), 0);
  ASSERT_EQ(index.AddText(7, T("SMITH")), 0);
  EXPECT_EQ(Walk(index), (std::vector<int32_t>{7, 7, 7, 8}));
  int32_t seq = 7;
  ASSERT_EQ(index.Find(kOpGetDirect, nullptr, &seq), 0);
  EXPECT_EQ(index.CursorIndex(), 0u);  // the first of record 7's entries in key order
  ASSERT_EQ(index.Remove(7), 0);
  EXPECT_EQ(Walk(index), (std::vector<int32_t>{8}));
  EXPECT_TRUE(index.CheckConsistency());
  index.Clear();
  EXPECT_EQ(index.Count(), 0u);
  ASSERT_EQ(index.AddText(3, T("X")), 0);
  EXPECT_EQ(Walk(index), (std::vector<int32_t>{3}));
}

// Random adds, changes and removals against a model, on a binary key, on a
// text key whose texts share a long start (so that their order rests on the
// texts beyond the entries' first bytes), and on the sequence key (whose
// values are the records' numbers, until one is not): the order, the
// searches and the map from sequence number stay right however the tree
// reshapes.
TEST_F(KeyIndexTest, RandomChangesKeepTheOrderAndTheMap) {
  enum Kind { kBinary, kText, kSequence, kSequenceThenOther };
  for (const Kind kind : {kBinary, kText, kSequence, kSequenceThenOther}) {
    SCOPED_TRACE(kind);
    const bool text = kind == kText;
    std::mt19937 rng(11);
    CKeyIndex index(nullptr, text ? Key(16, 1) : Key(4, 5), table_.data(), 1000);
    if (kind == kSequence || kind == kSequenceThenOther) index.SetSequenceKey();
    // The value a record gets: its number for the sequence key (until, for
    // the last kind, round 20).
    int round = 0;
    auto pick = [&](int32_t s) {
      if (kind == kSequence || (kind == kSequenceThenOther && round < 20)) return s;
      return static_cast<int32_t>(rng() % 50);
    };
    auto textOf = [](int32_t v) {
      char t[17];
      std::snprintf(t, sizeof t, "SAMESTART-%02d", v);
      return std::string(t);
    };
    auto set = [&](int32_t s, int32_t v) {
      if (!text) return index.SetBinary(s, v);
      return index.SetText(s, T(textOf(v).c_str()));
    };
    std::vector<int32_t> value(501, -1);  // the model: value of each seq, -1 absent
    for (int32_t s = 1; s <= 500; s += 2) {
      value[s] = pick(s);
      ASSERT_EQ(text ? index.AddText(s, T(textOf(value[s]).c_str())) : index.AddBinary(s, value[s]),
                0);
    }
    for (round = 0; round < 40; ++round) {
      for (int i = 0; i < 200; ++i) {
        int32_t s = static_cast<int32_t>(1 + rng() % 500);
        if (rng() % 3 == 0) {
          ASSERT_EQ(index.Remove(s), 0);
          value[s] = -1;
        } else {
          value[s] = pick(s);
          ASSERT_EQ(set(s, value[s]), 0);
        }
      }
      std::vector<std::pair<int32_t, int32_t>> want;
      for (int32_t s = 1; s <= 500; ++s) {
        if (value[s] >= 0) want.emplace_back(value[s], s);
      }
      std::sort(want.begin(), want.end());
      std::vector<int32_t> seqs;
      for (auto& p : want) seqs.push_back(p.second);
      ASSERT_EQ(Walk(index), seqs);
      ASSERT_EQ(index.Count(), want.size());
      ASSERT_TRUE(index.CheckConsistency());
      for (int probe = 0; probe < 20; ++probe) {
        const int32_t v = static_cast<int32_t>(rng() % (kind == kBinary || kind == kText ? 50 : 500));
        auto first = std::lower_bound(want.begin(), want.end(), std::make_pair(v, 0));
        int32_t seq = 0;
        std::string key = textOf(v);
        int32_t binary = v;
        const int rc = index.Find(kOpGetEqual, text ? static_cast<void*>(key.data()) : &binary, &seq);
        if (first != want.end() && first->first == v) {
          ASSERT_EQ(rc, 0);
          ASSERT_EQ(seq, first->second);
        } else {
          ASSERT_EQ(rc, 4);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvw::engine
