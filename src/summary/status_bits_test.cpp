/*
 * Checks the bit functions, the process go-ahead and the display codes, mostly with tables of
 * cases. The tables name bits by number and Bits builds the words with SetStatusBit, so they rest
 * on the first test, which compares that function with literal words. For the display codes, Run
 * writes a row's settings into the process context, calls StatusFromBits and compares the four
 * outputs together. That context is shared by the whole process, so the fixture resets it around
 * each test.
 */
#include "summary/status_bits.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "foundation/context.h"

namespace {

// An empty list gives 0 and a repeated number changes nothing. A number of 32 or more is dropped
// silently, so a mistyped bit in a table shows only through its expected result.
uint32_t Bits(const std::vector<int>& bits) {
  uint32_t w = 0;
  for (int b : bits) SetStatusBit(static_cast<unsigned>(b), &w);
  return w;
}

TEST(StatusBits, NumberedFromTheTopBit) {
  uint32_t w = 0;
  SetStatusBit(0, &w);
  EXPECT_EQ(w, 0x80000000u);
  w = 0;
  SetStatusBit(31, &w);
  EXPECT_EQ(w, 0x00000001u);
  // Shifting a 32-bit value by 32 or more is undefined in C++; StatusMask answers 0 instead, and
  // the word keeps its value.
  SetStatusBit(32, &w);
  SetStatusBit(1000, &w);
  EXPECT_EQ(w, 0x00000001u);
  SetStatusBit(4, &w);
  // 0x80000000 >> 4 is 0x08000000, joined to the 1 that bit 31 left.
  EXPECT_EQ(w, 0x08000001u);
  EXPECT_EQ(GetStatusBit(4, w), 1);
  EXPECT_EQ(GetStatusBit(5, w), 0);
  // Reads 0 even from a word with all its bits set, since the mask is 0.
  EXPECT_EQ(GetStatusBit(32, 0xFFFFFFFFu), 0);
  // The complement of a zero mask is all ones, so nothing is cleared.
  ClearStatusBit(32, &w);
  EXPECT_EQ(w, 0x08000001u);
  ClearStatusBit(31, &w);
  EXPECT_EQ(w, 0x08000000u);
  SetStatusBit(3, nullptr);  // no word: nothing to do
}

// Covers the four processes, numbers outside 1 to 4, and the blocking bits of both words.
TEST(StatusBits, IsOkForProcess) {
  struct Case {
    int process;
    std::vector<int> s, y;
    bool want;
  };
  // A row holds the process, client bits, year bits and the answer. Client bit 3 with year bit 5
  // shows that other bits do not block. The last row has year bit 3, which process 3 accepts, and
  // is refused for bit 28 alone.
  const Case cases[] = {
      {1, {}, {}, true},   {4, {}, {}, true},      {5, {}, {}, false},    {0, {}, {}, false},
      {-1, {}, {}, false}, {1, {}, {28}, false},   {1, {0}, {}, false},   {4, {1}, {}, false},
      {1, {2}, {}, false}, {1, {}, {0}, false},    {1, {3}, {5}, true},   {2, {}, {}, false},
      {2, {}, {1}, true},  {2, {}, {1, 3}, false}, {2, {2}, {1}, false},  {3, {}, {}, false},
      {3, {}, {3}, true},  {3, {}, {1}, true},     {3, {}, {1, 3}, true}, {3, {}, {3, 28}, false},
  };
  // A failed EXPECT does not stop the loop, so one run reports all failing rows; the trace gives
  // the process number, which several rows share.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    EXPECT_EQ(statbitsIsOkForProcess(c.process, Bits(c.s), Bits(c.y)), c.want);
  }
}

// One row of the display code tables, filled by position. A row {1, 2020, "F6", {}, {1}, 0,
// kNoCodes, {7, 0, 0, 0}} means tax type 1, year 2020, feature byte 6 on, no client bits, year bit
// 1, mode 0, no e-file codes, and status 1 = 7 with the rest 0.
struct StatusCase {
  int taxType;
  int taxYear;
  std::string options;  // any of O1 O2 F3 F6 F7
  std::vector<int> s, y;
  int mode;
  // Entry i is the e-file code for status i + 1; want follows the same order.
  std::array<int, 4> codes;
  std::array<int, 4> want;
};

class StatusFromBitsTest : public ::testing::Test {
 protected:
  void SetUp() override { kvw::ResetContextForTesting(); }
  void TearDown() override { kvw::ResetContextForTesting(); }

  // Sets up, calls and compares row by row. The seven settings StatusFromBits reads are assigned
  // anew for each row, so nothing carries over from the row before and rows can be moved or added
  // freely.
  static void Run(const std::vector<StatusCase>& cases) {
    for (const StatusCase& c : cases) {
      std::string y;
      for (int b : c.y) y += std::to_string(b) + " ";
      SCOPED_TRACE(testing::Message()
                   << "T" << c.taxType << " " << c.taxYear << " [" << c.options << "] Y: " << y
                   << "mode " << c.mode << " codes " << c.codes[0] << "," << c.codes[1] << ","
                   << c.codes[2] << "," << c.codes[3]);
      kvw::Context& ctx = kvw::Ctx();
      ctx.taxType = c.taxType;
      ctx.taxYear = c.taxYear;
      // Options are found as substrings, so their order and separators do not matter, and a
      // missing one switches its setting off.
      ctx.statusOption1 = c.options.find("O1") != std::string::npos;
      ctx.statusOption2 = c.options.find("O2") != std::string::npos;
      ctx.thirdFeatureSwitch = c.options.find("F3") != std::string::npos;
      ctx.user.featureByte6 = c.options.find("F6") != std::string::npos ? 1 : 0;
      ctx.user.featureByte7 = c.options.find("F7") != std::string::npos ? 1 : 0;
      // 0xEE is 238, which is not a display code, so an output that was never written fails the
      // comparison instead of passing as 0.
      unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      // The codes are passed as signed bytes, which lets rows use negative ones such as -2 and -5.
      StatusFromBits(&out[0], &out[1], &out[2], &out[3], Bits(c.s), Bits(c.y), c.mode,
                     static_cast<signed char>(c.codes[0]), static_cast<signed char>(c.codes[1]),
                     static_cast<signed char>(c.codes[2]), static_cast<signed char>(c.codes[3]));
      // Comparing whole arrays puts all four statuses into one failure message.
      EXPECT_EQ((std::array<int, 4>{out[0], out[1], out[2], out[3]}), c.want);
    }
  }
};

// Code 0 is still a code to the interpreter: with bit 3 set, statuses 3 and 4 take it to their
// fallback results, such as 58 and 78.
constexpr std::array<int, 4> kNoCodes = {0, 0, 0, 0};

// Most rows add year bits that would count without the overriding state. Tax type 2 with year bits
// 3, 4 and 5 would give 18, 0, 58 and 78, but client bit 1 reduces that to 3 and zeros.
TEST_F(StatusFromBitsTest, OverridingStatesDecideAlone) {
  // The first two rows sit on either side of the 2001 limit for tax type 1, and the third shows
  // that type 2 gives 3 in 2000 as well. Client bit 5 without year bits still ends at 1, because
  // only client bits 0 to 2 are looked at before the empty year word.
  Run({
      {1, 2000, "", {1}, {3, 13}, 0, kNoCodes, {0, 0, 0, 0}},
      {1, 2001, "", {1}, {3, 13}, 0, kNoCodes, {3, 0, 0, 0}},
      {2, 2000, "", {1}, {3, 4, 5}, 0, kNoCodes, {3, 0, 0, 0}},
      {1, 2020, "", {0}, {3}, 0, kNoCodes, {0, 0, 0, 0}},
      {1, 2020, "", {2}, {3}, 0, kNoCodes, {4, 0, 0, 0}},
      {1, 2020, "", {}, {}, 0, kNoCodes, {1, 0, 0, 0}},
      {2, 2020, "", {5}, {}, 0, kNoCodes, {1, 0, 0, 0}},
      {1, 2020, "", {}, {0, 3}, 0, kNoCodes, {4, 0, 0, 0}},
      {2, 2020, "", {}, {28, 4, 5}, 0, kNoCodes, {5, 0, 0, 0}},
  });
}

// The letters follow the order of the rules in Interpreter::Status1, so a row with bits for two
// rules shows which one wins. Bits 6, 9 and 11 pass rule a because of bit 11 and end in f with 17.
// Year bits 14 and 6 with option 1 slip past i in mode 0 and fall through to 1, while mode 1 stops
// at 19.
TEST_F(StatusFromBitsTest, Status1) {
  // A 41 in the second place is a by-product: tax type 1 with bit 3 or 4 but without 5 gives it.
  // It stays next to 14, since 14 + 18 is 32, and is blanked next to 23.
  Run({
      // a
      {1, 2020, "", {}, {6, 9}, 0, {4, 0, 0, 0}, {48, 0, 0, 0}},
      {1, 2020, "", {}, {6, 9}, 0, kNoCodes, {16, 0, 0, 0}},
      // b, and mode 1 passing it by
      {1, 2020, "", {}, {8}, 0, kNoCodes, {15, 0, 0, 0}},
      {1, 2020, "", {}, {8}, 1, kNoCodes, {1, 0, 0, 0}},
      // c: status 2 is not computed (Y[22] alone gives 40)
      {1, 2020, "", {}, {23, 22}, 0, kNoCodes, {43, 0, 0, 0}},
      {1, 2020, "", {}, {22}, 0, kNoCodes, {1, 40, 0, 0}},
      // d, e
      {1, 2020, "", {}, {21}, 0, kNoCodes, {22, 0, 0, 0}},
      {1, 2020, "", {}, {24}, 0, kNoCodes, {49, 0, 0, 0}},
      // f
      {1, 2020, "", {}, {6, 9, 11}, 0, kNoCodes, {17, 0, 0, 0}},
      {1, 2020, "", {}, {11, 27, 9}, 0, kNoCodes, {16, 0, 0, 0}},
      {1, 2020, "", {}, {11, 27}, 0, kNoCodes, {14, 0, 0, 0}},
      {1, 2020, "", {}, {11}, 0, kNoCodes, {17, 0, 0, 0}},
      {1, 2020, "", {}, {11}, 1, kNoCodes, {1, 0, 0, 0}},
      // g, h
      {1, 2020, "", {}, {19}, 0, kNoCodes, {21, 0, 0, 0}},
      {1, 2020, "", {}, {17}, 0, kNoCodes, {20, 0, 0, 0}},
      // i
      {1, 2020, "", {}, {14}, 0, kNoCodes, {19, 0, 0, 0}},
      {1, 2020, "O1", {}, {14, 6}, 0, kNoCodes, {1, 0, 0, 0}},
      {1, 2020, "O1", {}, {14, 6}, 1, kNoCodes, {19, 0, 0, 0}},
      {1, 2020, "O1", {}, {14}, 0, kNoCodes, {19, 0, 0, 0}},
      // j
      {1, 2020, "F7", {}, {3, 4}, 0, kNoCodes, {9, 41, 0, 0}},
      {1, 2020, "F7", {}, {3, 4, 7}, 0, kNoCodes, {18, 41, 0, 0}},
      // k
      {1, 2020, "O1", {}, {3, 6}, 0, kNoCodes, {14, 41, 0, 0}},
      {1, 2020, "O1", {}, {3, 6}, 0, {2, 0, 0, 0}, {44, 41, 0, 0}},
      {1, 2020, "O1", {}, {3, 6}, 0, {9, 0, 0, 0}, {18, 41, 0, 0}},
      {1, 2020, "O1", {}, {3, 6}, 0, {10, 0, 0, 0}, {18, 41, 0, 0}},
      {1, 2020, "O1", {}, {3, 6}, 0, {-2, 0, 0, 0}, {14, 41, 0, 0}},
      {1, 2020, "O1 F3", {}, {3, 6}, 0, {2, 0, 0, 0}, {13, 41, 0, 0}},
      {1, 2020, "O1 F3", {8}, {3, 6}, 0, {2, 0, 0, 0}, {44, 41, 0, 0}},
      {2, 2020, "O1", {}, {3}, 0, kNoCodes, {14, 0, 0, 0}},
      // l
      {2, 2020, "", {}, {3}, 0, kNoCodes, {18, 0, 0, 0}},
      // m (and the final rule of status 2: 41 = 23 + 18)
      {1, 2020, "", {}, {3}, 0, kNoCodes, {23, 0, 0, 0}},
      {1, 2020, "", {}, {5}, 0, kNoCodes, {23, 0, 0, 0}},
      {1, 2020, "F6", {}, {5}, 0, kNoCodes, {1, 0, 0, 0}},
      {1, 2020, "F6", {}, {5, 2}, 0, kNoCodes, {23, 0, 0, 0}},
      // n, o
      {1, 2020, "", {}, {1}, 0, kNoCodes, {6, 0, 0, 0}},
      {1, 2020, "", {}, {1, 2}, 0, kNoCodes, {8, 0, 0, 0}},
      {1, 2020, "F6", {}, {1}, 0, kNoCodes, {7, 0, 0, 0}},
      {1, 2020, "", {}, {12}, 0, kNoCodes, {2, 0, 0, 0}},
  });
}

// Status 1 is part of each expected result because it decides whether status 2 is blanked. Feature
// byte 6 with bits 13 and 1 gives 7 and 25; 25 = 7 + 18, so status 2 becomes 0. Tax type 2 with
// bits 3 and 13 gives 18 and 36, the same distance, yet 36 is kept because it is not one of the
// five values that are blanked.
TEST_F(StatusFromBitsTest, Status2) {
  // With option 2, bits 25, 3 and 5 of tax type 1 give 32, 44 or 36 for codes 0, 2 and 9. The
  // third feature switch puts 31 ahead of the code until client bit 9 is set. Feature byte 7
  // without bit 7 leaves that block and ends at 27, kept beside 23 but blanked beside 9. Mode 1
  // skips the code mapping: code 12 gives 36 there instead of 34.
  Run({
      {1, 2020, "", {}, {4}, 0, kNoCodes, {1, 41, 0, 0}},
      {1, 2020, "", {}, {4, 5}, 0, kNoCodes, {1, 0, 0, 0}},
      {1, 2020, "", {}, {31}, 0, kNoCodes, {1, 35, 0, 0}},
      {1, 2020, "", {}, {31}, 1, kNoCodes, {1, 0, 0, 0}},
      {1, 2020, "", {}, {20}, 0, kNoCodes, {1, 39, 0, 0}},
      {1, 2020, "", {}, {18}, 0, kNoCodes, {1, 38, 0, 0}},
      // Status option 2.
      {1, 2020, "O2", {}, {29, 25}, 0, kNoCodes, {1, 34, 0, 0}},
      {1, 2020, "", {}, {29, 25}, 0, kNoCodes, {1, 0, 0, 0}},
      {1, 2020, "O2", {}, {26}, 0, kNoCodes, {1, 33, 0, 0}},
      {1, 2020, "O2", {}, {26}, 1, kNoCodes, {1, 0, 0, 0}},
      {1, 2020, "O2", {}, {25, 3, 5}, 0, kNoCodes, {23, 32, 0, 0}},
      {1, 2020, "O2", {}, {25, 3, 5}, 0, {0, 2, 0, 0}, {23, 44, 0, 0}},
      {1, 2020, "O2", {}, {25, 3, 5}, 0, {0, 9, 0, 0}, {23, 36, 0, 0}},
      {1, 2020, "O2 F3", {}, {25, 3, 5}, 0, {0, 2, 0, 0}, {23, 31, 0, 0}},
      {1, 2020, "O2 F3", {9}, {25, 3, 5}, 0, kNoCodes, {23, 32, 0, 0}},
      {1, 2020, "O2 F7", {}, {25, 3, 5}, 0, kNoCodes, {23, 27, 0, 0}},
      {1, 2020, "O2 F7", {}, {25, 3, 5, 7}, 0, kNoCodes, {23, 32, 0, 0}},
      {2, 2020, "O2", {}, {3, 13}, 0, {0, 1, 0, 0}, {18, 32, 0, 0}},
      {2, 2020, "O2", {}, {3, 13}, 0, {0, 11, 0, 0}, {18, 32, 0, 0}},
      {2, 2020, "O2", {}, {3, 13}, 0, {0, 2, 0, 0}, {18, 44, 0, 0}},
      {2, 2020, "O2", {}, {3, 13}, 0, {0, 8, 0, 0}, {18, 33, 0, 0}},
      {2, 2020, "O2", {}, {3, 13}, 0, {0, 12, 0, 0}, {18, 34, 0, 0}},
      {2, 2020, "O2", {}, {3, 13}, 0, {0, 6, 0, 0}, {18, 36, 0, 0}},
      {2, 2020, "O2", {}, {3, 13}, 1, {0, 12, 0, 0}, {18, 36, 0, 0}},
      {2, 2020, "O2", {}, {3, 13, 15}, 0, {0, -5, 0, 0}, {18, 37, 0, 0}},
      // The rest.
      {1, 2020, "", {}, {15}, 0, kNoCodes, {1, 37, 0, 0}},
      {1, 2020, "", {}, {3, 5}, 0, kNoCodes, {23, 36, 0, 0}},
      {1, 2020, "F7", {}, {3, 5}, 0, kNoCodes, {23, 27, 0, 0}},
      {2, 2020, "", {}, {3, 13}, 0, kNoCodes, {18, 36, 0, 0}},
      {2, 2020, "F7", {}, {3, 13}, 0, kNoCodes, {9, 0, 0, 0}},  // 27 = 9 + 18
      {1, 2020, "F6", {}, {13}, 0, kNoCodes, {1, 25, 0, 0}},
      {1, 2020, "F6", {}, {13, 2}, 0, kNoCodes, {1, 26, 0, 0}},
      {1, 2020, "", {}, {13, 2}, 0, kNoCodes, {1, 26, 0, 0}},
      {1, 2020, "", {}, {13}, 0, kNoCodes, {1, 24, 0, 0}},
      {1, 2020, "", {}, {13, 12}, 0, kNoCodes, {2, 0, 0, 0}},
      {1, 2020, "", {}, {13, 1}, 0, kNoCodes, {6, 0, 0, 0}},     // 24 = 6 + 18
      {1, 2020, "", {}, {13, 1, 2}, 0, kNoCodes, {8, 0, 0, 0}},  // 26 = 8 + 18
      {1, 2020, "F6", {}, {13, 1}, 0, kNoCodes, {7, 0, 0, 0}},   // 25 = 7 + 18
  });
}

// For tax type 2, bits 4 and 5 never share a row, so one of the two statuses is 0 and the other is
// tested alone. The year limits are tried on both sides: bit 10 gives 57 in 2009 but not in 2010
// for status 3, and 76 in 2011 but not in 2010 for status 4.
TEST_F(StatusFromBitsTest, Statuses3And4OfCorporations) {
  // Bit 21 in the feature byte 7 rows lifts status 1 from 9 to 22, so 53 and 73 are no longer 44
  // and 64 above it and become visible. Bit 12 without bit 1 leaves both statuses at 0, where bit
  // 4 or 5 alone gives the base codes 70 and 50.
  Run({
      // Status 3 needs Y[5].
      {2, 2009, "", {}, {5, 10}, 0, kNoCodes, {1, 0, 57, 0}},
      {2, 2010, "", {}, {5, 10}, 0, kNoCodes, {1, 0, 50, 0}},
      {2, 2009, "", {}, {5, 10}, 1, kNoCodes, {1, 0, 50, 0}},
      {2, 2020, "", {}, {5, 3}, 0, {0, 0, 1, 0}, {18, 0, 54, 0}},
      {2, 2020, "", {}, {5, 3}, 0, {0, 0, 11, 0}, {18, 0, 54, 0}},
      {2, 2020, "", {}, {5, 3}, 0, {0, 0, 2, 0}, {18, 0, 44, 0}},
      {2, 2020, "", {}, {5, 3}, 0, {0, 0, 13, 0}, {18, 0, 55, 0}},
      {2, 2020, "", {}, {5, 3}, 0, {0, 0, 5, 0}, {18, 0, 56, 0}},
      {2, 2020, "", {}, {5, 3}, 0, kNoCodes, {18, 0, 58, 0}},
      {2, 2020, "", {}, {5, 3, 24}, 0, kNoCodes, {49, 0, 59, 0}},
      {2, 2020, "F7", {}, {5, 3, 21}, 0, kNoCodes, {22, 0, 53, 0}},
      {2, 2020, "F7", {}, {5, 3}, 0, kNoCodes, {9, 0, 0, 0}},  // 53 = 9 + 44
      {2, 2020, "F6", {}, {5}, 0, kNoCodes, {1, 0, 51, 0}},
      {2, 2020, "F6", {}, {5, 2}, 0, kNoCodes, {1, 0, 52, 0}},
      {2, 2020, "", {}, {5, 2}, 0, kNoCodes, {1, 0, 52, 0}},
      {2, 2020, "", {}, {5}, 0, kNoCodes, {1, 0, 50, 0}},
      {2, 2020, "", {}, {5, 12}, 0, kNoCodes, {2, 0, 0, 0}},
      {2, 2020, "", {}, {5, 1}, 0, kNoCodes, {6, 0, 0, 0}},  // 50 = 6 + 44
      // Status 4 needs Y[4].
      {2, 2020, "", {}, {4, 30}, 0, kNoCodes, {1, 0, 0, 77}},
      {2, 2020, "", {}, {4, 30}, 1, kNoCodes, {1, 0, 0, 70}},
      {2, 2011, "", {}, {4, 10}, 0, kNoCodes, {1, 0, 0, 76}},
      {2, 2010, "", {}, {4, 10}, 0, kNoCodes, {1, 0, 0, 70}},
      {2, 2020, "", {}, {4, 3}, 0, {0, 0, 0, 1}, {18, 0, 0, 74}},
      {2, 2020, "", {}, {4, 3}, 0, {0, 0, 0, 2}, {18, 0, 0, 44}},
      {2, 2020, "", {}, {4, 3}, 0, {0, 0, 0, 3}, {18, 0, 0, 75}},
      {2, 2020, "", {}, {4, 3}, 0, {0, 0, 0, 4}, {18, 0, 0, 76}},
      {2, 2020, "", {}, {4, 3}, 0, {0, 0, 0, 7}, {18, 0, 0, 78}},
      {2, 2020, "", {}, {4, 3, 16}, 0, {0, 0, 0, -1}, {18, 0, 0, 79}},
      {2, 2020, "F7", {}, {4, 3}, 0, kNoCodes, {9, 0, 0, 0}},  // 73 = 9 + 64
      {2, 2020, "F7", {}, {4, 3, 21}, 0, kNoCodes, {22, 0, 0, 73}},
      {2, 2020, "F6", {}, {4}, 0, kNoCodes, {1, 0, 0, 71}},
      {2, 2020, "F6", {}, {4, 2}, 0, kNoCodes, {1, 0, 0, 72}},
      {2, 2020, "", {}, {4, 2}, 0, kNoCodes, {1, 0, 0, 72}},
      {2, 2020, "", {}, {4}, 0, kNoCodes, {1, 0, 0, 70}},
      {2, 2020, "", {}, {4, 12}, 0, kNoCodes, {2, 0, 0, 0}},
      {2, 2020, "", {}, {4, 1}, 0, kNoCodes, {6, 0, 0, 0}},  // 70 = 6 + 64
      // Computed after status 1 = 43 too, but only for corporations.
      {2, 2020, "", {}, {23, 4}, 0, kNoCodes, {43, 0, 0, 70}},
      {1, 2020, "", {}, {23, 4, 5}, 0, kNoCodes, {43, 0, 0, 0}},
      {3, 2020, "", {}, {4, 5}, 0, kNoCodes, {1, 0, 0, 0}},
  });
}

TEST_F(StatusFromBitsTest, NullOutputsAreSkipped) {
  unsigned char s1 = 0xEE;
  // Year bit 22 gives status 2 the value 40, so there is a nonzero result to drop, and status 1
  // must still arrive as 1.
  StatusFromBits(&s1, nullptr, nullptr, nullptr, 0, Bits({22}), 0, 0, 0, 0, 0);
  EXPECT_EQ(s1, 1);
}

}  // namespace
