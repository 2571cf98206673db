/*
 * Exercises summary files made of fixed-size slots, with the header in slot 0 and record n at byte
 * n * slot size. SumFileTest gives each of its tests a fresh context, a temporary folder tree for
 * 2021 to 2023 and a keyed scrambler; tests then write through CSumFile and check the raw bytes on
 * disk. Later tests go up a level, to CSumFileMgr with its file per year and to GetBestSumRec,
 * which picks or builds a record for a client. The last test starts child processes that fill one
 * new file together.
 */
#include "summary/sum_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "foundation/record_pack.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "summary/status_bits.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace {

using kvw::GetSumText;
using kvw::SetSumText;
using kvw::testing::ReadFileBytes;
using kvw::testing::WriteFileBytes;

constexpr int kYear = 2023;
constexpr unsigned char kKey[] = {0x5A, 0x13, 0xC7, 0x01, 0x99, 0x42, 0xEE};

// Installs a keyed scrambler for the lifetime of the object.
class ScopedScrambler {
 public:
  // The destructor puts back the former pointer, so nested objects must end in the reverse order
  // of their creation; otherwise g_pCEncrypt would be left pointing at a destroyed key_.
  ScopedScrambler() {
    key_.SetKey(kKey, sizeof kKey);
    previous_ = g_pCEncrypt;
    g_pCEncrypt = &key_;
  }
  ~ScopedScrambler() { g_pCEncrypt = previous_; }

 private:
  Encrypt key_;
  Encrypt* previous_;
};

// The top byte is widened before its shift because a byte promotes to signed int, where 0x80 << 24
// does not fit.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
// Writes the low byte first, the inverse of Le32: 1000 is 0x3E8, so the bytes become E8 03 00 00.
void PutLe32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A record with a client, its sequence number and a few texts derived from it.
std::unique_ptr<CSumRec> MakeRec(unsigned seq, int32_t clientId = 0) {
  // A clientId of 0 asks for seq + 1000, so number 3 belongs to client 1003. The child processes
  // rely on this and on the surname to tell whether a slot holds the right record.
  auto rec = std::make_unique<CSumRec>();
  SumRec_t* r = rec->GetSumRec();
  r->clientId = clientId != 0 ? clientId : static_cast<int32_t>(seq) + 1000;
  r->seqNum = seq;
  r->createTime = 1600000000 + static_cast<int32_t>(seq);
  r->keyDate = 19800101;
  SetSumText(r, 1, ("SURNAME" + std::to_string(seq)).c_str());
  SetSumText(r, 2, "GIVEN");
  SetSumText(r, 25, "T1:OK");
  return rec;
}

// Random printable text, which compresses poorly.
std::string Noise(std::mt19937* rng, size_t n) {
  std::string s(n, ' ');
  // The characters run from '!' (33) to 'z' (122), so no zero byte occurs and the text keeps its
  // full length n as a C string.
  for (char& c : s) c = static_cast<char>('!' + (*rng)() % 90);
  return s;
}

class SumFileTest : public ::testing::Test {
 protected:
  // Folders exist only for 2021, 2022 and 2023. InitFile does not create folders, so the tests use
  // 1999 as a year that cannot be opened.
  void SetUp() override {
    kvw::ResetContextForTesting();
    kvw::Ctx().taxType = 1;
    kvw::Ctx().taxYear = kYear;
    for (int y = kYear - 2; y <= kYear; ++y) {
      ASSERT_TRUE(kvw::platform::GetEnv()->CreateDirs(YearDir(y)).ok());
    }
  }
  // Members are destroyed after TearDown, so the manager goes while dir_ and scrambler_ still
  // exist.
  void TearDown() override {
    delete g_pCSumFileMgr;
    g_pCSumFileMgr = nullptr;
    kvw::SetSumYearRangeSource(nullptr);
    kvw::SetSumClientRecordSource(nullptr);
    kvw::ResetContextForTesting();
  }

  std::string YearDir(int year, const char* type = "T1") const {
    return dir_.Sub(type) + kvw::platform::kPathSep + std::to_string(year);
  }
  std::string PathOf(int year) const { return kvw::SumFilePath(root(), 1, year); }
  const char* root() const { return dir_.path().c_str(); }

  // Opens the year's file (creating it), expecting success.
  std::unique_ptr<CSumFile> Open(int year = kYear) {
    auto f = std::make_unique<CSumFile>();
    // Starting at -5 proves that InitFile sets the error itself, since a 0 afterwards cannot be
    // left over.
    int error = -5;
    EXPECT_TRUE(f->InitFile(root(), 1, year, false, &error));
    EXPECT_EQ(error, 0);
    return f;
  }

  // The stored form the file should hold for a record, unpacked from the slot.
  static std::vector<uint8_t> UnpackSlot(const std::vector<uint8_t>& file, size_t offset,
                                         size_t slotSize) {
    std::vector<uint8_t> slot(file.begin() + static_cast<long>(offset),
                              file.begin() + static_cast<long>(offset + slotSize));
    // 694 bytes leave room for the largest stored form used here, as Serialize is given 693. The
    // result still begins with the 18-byte header, which callers skip.
    std::vector<uint8_t> plain(694);
    unsigned int got = 0;
    int code = -1;
    EXPECT_TRUE(UnpackRecBuff(slot.data(), static_cast<unsigned int>(slot.size()), plain.data(),
                              static_cast<unsigned int>(plain.size()), &got, &code));
    plain.resize(got);
    return plain;
  }

  kvw::testing::TempDir dir_;
  ScopedScrambler scrambler_;
};

// A separator follows the root only if the root has more than one character and does not end in
// one already. The last two digits are the year modulo 100, so 2009 gives 09 and 2100 gives 00.
// Tax type 7 gets the folder and letter of type 1.
TEST(SumFilePath, FolderAndLetterPerTaxType) {
  const std::string sep(1, kvw::platform::kPathSep);
  struct Case {
    std::string root;
    int taxType, year;
    std::string want;
  };
  const Case cases[] = {
      {"R", 1, 2023, "RT1" + sep + "2023" + sep + "KVSUM.P23"},  // one character: no separator
      {"root", 2, 2023, "root" + sep + "T2" + sep + "2023" + sep + "KVSUM.C23"},
      {"root", 3, 2009, "root" + sep + "T3" + sep + "2009" + sep + "KVSUM.T09"},
      {"root", 4, 2100, "root" + sep + "T5013" + sep + "2100" + sep + "KVSUM.S00"},
      {"root", 7, 2023, "root" + sep + "T1" + sep + "2023" + sep + "KVSUM.P23"},
      {"root" + sep, 1, 2023, "root" + sep + "T1" + sep + "2023" + sep + "KVSUM.P23"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvw::SumFilePath(c.root.c_str(), c.taxType, c.year), c.want);
  }
}

// The header is little-endian, with the signature at 0, the year at 8, the tax type at 12 and the
// slot size at 20. It occupies slot 0 alone, so a new file is exactly one slot long.
TEST_F(SumFileTest, NewFileGetsItsHeaderSlot) {
  auto f = Open();
  EXPECT_EQ(f->GetSlotSize(), 350u);
  std::vector<uint8_t> b = ReadFileBytes(PathOf(kYear));
  ASSERT_EQ(b.size(), 350u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "KVSF");
  EXPECT_EQ(Le32(b, 4), 1u);
  EXPECT_EQ(Le32(b, 8), 2023u);
  EXPECT_EQ(Le32(b, 12), 1u);
  EXPECT_EQ(Le32(b, 16), 0u);
  EXPECT_EQ(Le32(b, 20), 350u);
  for (size_t i = 24; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  // Reopening keeps it; truncating lays it down again.
  ASSERT_TRUE(f->Write(MakeRec(1).get(), nullptr));
  // f is still open, so two objects now share the file. Open passes false for truncation, so the
  // record stays, and the size shows the header slot plus one growth step.
  auto again = Open();
  EXPECT_EQ(ReadFileBytes(PathOf(kYear)).size(), 350u + 32768u);
  int error = -5;
  ASSERT_TRUE(again->InitFile(root(), 1, kYear, true, &error));
  EXPECT_EQ(ReadFileBytes(PathOf(kYear)), std::vector<uint8_t>(b));
}

// Each case damages a good file in one place and opens it again. A wrong signature or tax type, or
// a slot size outside 24 to 1000, refuses the file, whereas a wrong year reports 99 but still
// opens it. The lower limit of 24 is where the header fields end.
TEST_F(SumFileTest, HeaderChecks) {
  auto f = Open();
  f->Close();
  const std::vector<uint8_t> good = ReadFileBytes(PathOf(kYear));
  struct Case {
    const char* what;
    size_t at;  // where to patch, or SIZE_MAX to cut the file to `value` bytes
    uint32_t value;
    bool ok;
    int error;
    unsigned slotSize;
  };
  const Case cases[] = {
      {"another signature", 0, 0x21212121u, false, 99, 0},
      {"another tax type", 12, 2, false, 99, 0},
      {"another year", 8, 2022, true, 99, 350},
      {"slot size 0", 20, 0, false, 99, 0},
      {"slot size 23", 20, 23, false, 99, 0},
      {"slot size 24", 20, 24, true, 0, 24},
      {"slot size 1000", 20, 1000, true, 0, 1000},
      {"slot size 1001", 20, 1001, false, 99, 0},
      {"a cut header", SIZE_MAX, 10, false, 99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    // SIZE_MAX cannot be an offset in the file, so it marks the case that shortens the file to 10
    // bytes, fewer than the header fields need.
    if (c.at == SIZE_MAX) {
      b.resize(c.value);
    } else {
      PutLe32(&b, c.at, c.value);
    }
    ASSERT_TRUE(WriteFileBytes(PathOf(kYear), b));
    CSumFile file;
    int error = -5;
    EXPECT_EQ(file.InitFile(root(), 1, kYear, false, &error), c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(file.IsOpen(), c.ok);
    if (c.ok) {
      EXPECT_EQ(file.GetSlotSize(), c.slotSize);
    }
    // The && keeps Write away from accepted files, so the comparison below also shows that merely
    // opening one changes nothing.
    EXPECT_FALSE(!c.ok && file.Write(MakeRec(1).get(), nullptr));
    EXPECT_EQ(ReadFileBytes(PathOf(kYear)), b);  // a refused file is left alone
  }

  CSumFile missing;
  int error = 0;
  EXPECT_FALSE(missing.InitFile(root(), 1, 1999, false, &error));  // no such folder
  EXPECT_NE(error, 0);
  EXPECT_FALSE(missing.IsOpen());
}

// Record 3 goes to byte 3 * 350 = 1050 and its slot ends at 1400. The file must grow by one step
// of 32,768 bytes for it, and the bytes the record does not use must read as zeros.
TEST_F(SumFileTest, WriteGrowsInStepsAndStoresThePackedForm) {
  auto f = Open();
  std::unique_ptr<CSumRec> rec = MakeRec(3);
  ASSERT_TRUE(f->Write(rec.get(), nullptr));
  std::vector<uint8_t> b = ReadFileBytes(PathOf(kYear));
  ASSERT_EQ(b.size(), 350u + 32768u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "KVSF");
  for (size_t i = 350; i < 1050; ++i) ASSERT_EQ(b[i], 0) << i;  // slots 1 and 2 stay empty
  for (size_t i = 1400; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  // Slot 3 holds the record's stored form, packed, then zeros up to 350 bytes.
  std::vector<uint8_t> stored(694);
  unsigned length = 0;
  // The length that Serialize reports leaves out the 18-byte header, hence 18 + length for the
  // whole form.
  ASSERT_TRUE(rec->Serialize(stored.data(), 693, &length));
  stored.resize(18 + length);
  std::vector<uint8_t> plain = UnpackSlot(b, 1050, 350);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 18, plain.end()),
            std::vector<uint8_t>(stored.begin() + 18, stored.end()));
  // Bytes 4 and 5 of the slot give the packed data length, low byte first and without the 18-byte
  // header. Two bytes suffice for a slot of 350.
  uint32_t packedLength = 18 + (b[1050 + 4] | b[1050 + 5] << 8);
  ASSERT_LE(packedLength, 350u);
  EXPECT_EQ(b[1050 + 6], 1);     // compressed
  EXPECT_EQ(b[1050 + 8], 0x11);  // scrambled, running key
  for (size_t i = 1050 + packedLength; i < 1400; ++i) ASSERT_EQ(b[i], 0) << i;
  // The payload is the plain packed stream XORed with the key from its first byte.
  std::vector<uint8_t> unscrambled(1024);
  unsigned int n = 0;
  int code = -1;
  // Packing again with false for scrambling gives the stream before the key is applied. The equal
  // length shows that scrambling does not change the size.
  ASSERT_TRUE(PackRecBuff(stored.data(), unscrambled.data(), 1024, &n, false, &code));
  ASSERT_EQ(n, packedLength);
  for (size_t i = 18; i < n; ++i) {
    // XOR of the scrambled and the plain byte leaves the key byte. Byte 18 pairs with kKey[0], and
    // the seven key bytes then repeat, so byte 25 pairs with kKey[0] again.
    ASSERT_EQ(b[1050 + i] ^ unscrambled[i], kKey[(i - 18) % sizeof kKey]) << i;
  }

  int error = -5;
  // The caller owns the record that orphanSumRec returns, so it goes straight into a unique_ptr.
  std::unique_ptr<CSumRec> back(f->orphanSumRec(3, &error));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(GetSumText(*back->GetSumRec(), 1), "SURNAME3");
  // The unary plus makes a temporary copy. The macro takes its arguments by reference, which a
  // misaligned field of a packed struct would not allow.
  EXPECT_EQ(+back->GetSumRec()->clientId, 1003);
  EXPECT_TRUE(f->IsValidSumRec(back.get(), 3));
  // Passing 0 leaves the sequence number unchecked, whereas a nonzero value must equal the
  // record's own.
  EXPECT_TRUE(f->IsValidSumRec(back.get(), 0));
  EXPECT_FALSE(f->IsValidSumRec(back.get(), 4));
}

TEST_F(SumFileTest, TheWholeSlotMustLieInsideTheFile) {
  struct Case {
    unsigned seq;
    uint64_t size;
  };
  // One step makes the file 33,118 bytes: slot 93 ends at 32,900, inside it;
  // slot 94 would stick out past its end and needs a second step.
  const Case cases[] = {{1, 350 + 32768},
                        {93, 350 + 32768},
                        {94, 350 + 2 * 32768},
                        {200, 350 + 3 * 32768},
                        {3000, 350 + 33 * 32768}};
  // Truncation makes every case start from 350 bytes again. Slot 200 ends at 201 * 350 = 70,350:
  // two steps reach 65,886, three reach 98,654. Slot 3000 ends at 1,050,350, which 32 steps miss
  // by 1,424 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    CSumFile f;
    int error = 0;
    ASSERT_TRUE(f.InitFile(root(), 1, kYear, true, &error));
    ASSERT_TRUE(f.Write(MakeRec(c.seq).get(), nullptr));
    EXPECT_EQ(ReadFileBytes(PathOf(kYear)).size(), c.size);
    std::unique_ptr<CSumRec> back(f.orphanSumRec(c.seq, &error));
    EXPECT_NE(back, nullptr);
  }
}

// Slot 0 belongs to the header and 300001 is above the range of valid numbers. A record emptied by
// Clear and a file that was never opened are refused as well. The size check at the end proves
// that no refusal grew the file first.
TEST_F(SumFileTest, WriteRefusals) {
  auto f = Open();
  EXPECT_FALSE(f->Write(MakeRec(0).get(), nullptr));
  EXPECT_FALSE(f->Write(MakeRec(300001).get(), nullptr));
  EXPECT_FALSE(f->Write(nullptr, nullptr));
  CSumRec empty;
  empty.Clear();
  EXPECT_FALSE(f->Write(&empty, nullptr));
  CSumFile closed;
  EXPECT_FALSE(closed.Write(MakeRec(1).get(), nullptr));
  EXPECT_EQ(ReadFileBytes(PathOf(kYear)).size(), 350u);
}

// Noise in all 25 fields does not pack into 350 bytes, so Write has to cut texts to store the
// record at all. The cut must still leave a valid record with its number and client intact.
TEST_F(SumFileTest, LongTextsAreShortenedUntilTheRecordFits) {
  auto f = Open();
  std::mt19937 rng(7);
  std::unique_ptr<CSumRec> rec = MakeRec(5);
  for (int n = 1; n <= 25; ++n) {
    std::string text = Noise(&rng, kvw::SumTextFieldOf(n).capacity - 1u);
    SetSumText(rec->GetSumRec(), n, text.c_str());
  }
  ASSERT_TRUE(f->Write(rec.get(), nullptr));
  int error = -5;
  std::unique_ptr<CSumRec> back(f->orphanSumRec(5, &error));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(f->IsValidSumRec(back.get(), 5));
  // Only the leading 24 bytes are compared. Serialize puts the length of the stored texts into the
  // flags word, so the record read back differs from the caller's there.
  EXPECT_EQ(std::memcmp(back->GetSumRec(), rec->GetSumRec(), 24), 0);
  // Every text kept is a prefix of the original; the later ones went first.
  EXPECT_EQ(GetSumText(*back->GetSumRec(), 1), GetSumText(*rec->GetSumRec(), 1));
  EXPECT_EQ(GetSumText(*back->GetSumRec(), 25), "");
  for (int n = 1; n <= 25; ++n) {
    std::string kept = GetSumText(*back->GetSumRec(), n);
    // Comparing the first kept.size() characters gives 0 for a prefix. An empty text passes too,
    // which covers the fields that were dropped completely.
    EXPECT_EQ(GetSumText(*rec->GetSumRec(), n).compare(0, kept.size(), kept), 0) << n;
  }
  // The caller's record is not changed by the shortening.
  EXPECT_EQ(GetSumText(*rec->GetSumRec(), 25).size(), 40u);
}

TEST_F(SumFileTest, APackedFormOfExactlyOneSlotIsStoredWhole) {
  // Find texts whose packed form is exactly 350 bytes.
  std::mt19937 rng(11);
  std::unique_ptr<CSumRec> rec;
  std::vector<uint8_t> plain(694), packed(1024);
  bool found = false;
  // The lengths of fields 22 to 24 vary from 0 to 40, which moves the packed size from one attempt
  // to the next until it hits 350. The fixed seed makes each run try the same texts.
  for (int attempt = 0; attempt < 2000 && !found; ++attempt) {
    rec = MakeRec(9);
    SetSumText(rec->GetSumRec(), 3, Noise(&rng, 40).c_str());
    SetSumText(rec->GetSumRec(), 14, Noise(&rng, 39).c_str());
    SetSumText(rec->GetSumRec(), 16, Noise(&rng, 40).c_str());
    SetSumText(rec->GetSumRec(), 8, Noise(&rng, 29).c_str());
    SetSumText(rec->GetSumRec(), 9, Noise(&rng, 29).c_str());
    for (int n : {22, 23, 24}) SetSumText(rec->GetSumRec(), n, Noise(&rng, rng() % 41).c_str());
    unsigned length = 0;
    ASSERT_TRUE(rec->Serialize(plain.data(), 693, &length));
    unsigned int packedLength = 0;
    int code = 0;
    ASSERT_TRUE(PackRecBuff(plain.data(), packed.data(), 1024, &packedLength, true, &code));
    // rec keeps the texts of the successful attempt, because the loop condition ends the search
    // before another MakeRec.
    found = packedLength == 350;
  }
  ASSERT_TRUE(found);
  auto f = Open();
  ASSERT_TRUE(f->Write(rec.get(), nullptr));
  int error = -5;
  std::unique_ptr<CSumRec> back(f->orphanSumRec(9, &error));
  ASSERT_NE(back, nullptr);
  // A packed form of 350 bytes leaves no zeros behind it in the slot. If the size test were off by
  // one, a text would be shortened here, so all 25 must come back equal.
  for (int n = 1; n <= 25; ++n) {
    EXPECT_EQ(GetSumText(*back->GetSumRec(), n), GetSumText(*rec->GetSumRec(), n)) << n;
  }
}

TEST_F(SumFileTest, WalkSkipsEmptyAndDamagedSlotsAndStopsAtTheEnd) {
  auto f = Open();
  for (unsigned seq : {2u, 5u, 6u, 9u}) ASSERT_TRUE(f->Write(MakeRec(seq).get(), nullptr));
  // Slot 6: garbage; slot 9: a sound record filed under the wrong number.
  std::vector<uint8_t> b = ReadFileBytes(PathOf(kYear));
  std::mt19937 rng(3);
  for (size_t i = 6 * 350; i < 7 * 350; ++i) b[i] = static_cast<uint8_t>(rng());
  // The copy leaves slot 9 readable but carrying number 5, so the number check has to reject it.
  std::vector<uint8_t> slot5(b.begin() + 5 * 350, b.begin() + 6 * 350);
  std::copy(slot5.begin(), slot5.end(), b.begin() + 9 * 350);
  ASSERT_TRUE(WriteFileBytes(PathOf(kYear), b));

  // The start value of 77 shows that orphanGetFirst sets the cursor itself. After each record the
  // cursor stands one past it, and empty, garbled and misfiled slots are passed over without
  // ending the walk.
  unsigned cursor = 77;
  std::vector<unsigned> seen;
  for (std::unique_ptr<CSumRec> r(f->orphanGetFirst(&cursor)); r != nullptr;
       r.reset(f->orphanGetNext(&cursor))) {
    seen.push_back(r->GetSumRec()->seqNum);
    EXPECT_EQ(cursor, seen.back() + 1);
  }
  EXPECT_EQ(seen, (std::vector<unsigned>{2, 5}));
  // The division rounds up: (33,118 + 349) / 350 gives 95. Slot 94 begins at 32,900, still inside
  // the file, though it would end at 33,250.
  EXPECT_EQ(cursor, (350u + 32768u + 349u) / 350u);  // the first slot past the end

  int error = -5;
  EXPECT_EQ(f->orphanSumRec(1, &error), nullptr);
  EXPECT_EQ(error, 99);  // empty
  EXPECT_EQ(f->orphanSumRec(9, &error), nullptr);
  EXPECT_EQ(error, 99);  // another record's number
  EXPECT_EQ(f->orphanSumRec(6, &error), nullptr);
  EXPECT_NE(error, 0);
  // Slot 5000 begins past the end, which gives -1, unlike the 99 of a slot that was read but has
  // no matching record. IsAvailableSeqNum treats these cases alike: the number is free unless its
  // slot holds a valid record.
  EXPECT_EQ(f->orphanSumRec(5000, &error), nullptr);
  EXPECT_EQ(error, -1);
  EXPECT_TRUE(f->IsAvailableSeqNum(1));
  EXPECT_TRUE(f->IsAvailableSeqNum(6));
  EXPECT_TRUE(f->IsAvailableSeqNum(9));
  EXPECT_TRUE(f->IsAvailableSeqNum(5000));
  EXPECT_FALSE(f->IsAvailableSeqNum(5));
}

// Write accepts these records, yet a slot whose texts take 3 bytes or fewer counts as free. "AB"
// makes 4 bytes: the field number, two characters and the zero. Client and sequence number are
// good in each case, so the text alone decides.
TEST_F(SumFileTest, RecordsWithoutEnoughTextAreNotValid) {
  auto f = Open();
  struct Case {
    const char* text;  // field 4
    bool valid;
  };
  // One entry is the field number, the text and a zero: "A" makes 3 bytes.
  const Case cases[] = {{"", false}, {"A", false}, {"AB", true}};
  unsigned seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CSumRec rec;
    rec.GetSumRec()->clientId = 1;
    rec.GetSumRec()->seqNum = seq;
    SetSumText(rec.GetSumRec(), 4, c.text);
    ASSERT_TRUE(f->Write(&rec, nullptr));
    EXPECT_EQ(!f->IsAvailableSeqNum(seq), c.valid);
    ++seq;
  }
}

// Deleting fills the slot with zeros and leaves the file length alone. Number 0 is refused because
// its slot is the header, and 95 because its slot would begin at 33,250 in a file of 33,118 bytes.
TEST_F(SumFileTest, DeleteSumRec) {
  auto f = Open();
  ASSERT_TRUE(f->Write(MakeRec(4).get(), nullptr));
  EXPECT_FALSE(f->DeleteSumRec(0, nullptr));
  EXPECT_FALSE(f->DeleteSumRec(95, nullptr));  // past the end
  EXPECT_FALSE(f->DeleteSumRec(300001, nullptr));
  EXPECT_TRUE(f->DeleteSumRec(4, nullptr));
  EXPECT_TRUE(f->IsAvailableSeqNum(4));
  std::vector<uint8_t> b = ReadFileBytes(PathOf(kYear));
  ASSERT_EQ(b.size(), 350u + 32768u);
  for (size_t i = 350; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  // Numbers far into the file can be deleted too.
  ASSERT_TRUE(f->Write(MakeRec(40000).get(), nullptr));
  EXPECT_FALSE(f->IsAvailableSeqNum(40000));
  EXPECT_TRUE(f->DeleteSumRec(40000, nullptr));
  EXPECT_TRUE(f->IsAvailableSeqNum(40000));

  // A slot that sticks out past the end is zeroed only up to the end.
  uint64_t size = ReadFileBytes(PathOf(kYear)).size();
  // After growing for record 40000 the file has 14,025,054 bytes. Dividing by 350 gives slot
  // 40071, which begins at 14,024,850 and would end at 14,025,200, so the delete clears 204 bytes
  // and must not extend the file.
  unsigned straddling = static_cast<unsigned>(size / 350);
  ASSERT_GT(uint64_t{straddling} * 350 + 350, size);
  EXPECT_TRUE(f->DeleteSumRec(straddling, nullptr));
  EXPECT_EQ(ReadFileBytes(PathOf(kYear)).size(), size);
}

// Growth locks the region it is about to append. If the lock or the append fails, Write returns
// false and no part of the record reaches the file. ScopedEnv comes before Open so that the file
// is opened through the fault rules.
TEST_F(SumFileTest, FailedGrowthWritesNothing) {
  kvw::platform::FaultEnv env;
  kvw::platform::ScopedEnv scoped(&env);
  auto f = Open();

  // Another process holds the growth lock for good: give up after the budget,
  // on the fake clock.
  kvw::platform::FaultRule held;
  held.op = kvw::platform::FaultOp::kLock;
  held.times = kvw::platform::FaultRule::kForever;
  held.error = kvw::platform::Err::kLockConflict;
  env.AddRule(held);
  EXPECT_FALSE(f->Write(MakeRec(2).get(), nullptr));
  EXPECT_GE(env.sleeps().size(), 2000u);
  EXPECT_EQ(ReadFileBytes(PathOf(kYear)).size(), 350u);

  // The same with a real lock of another open on the region to append.
  env.ClearRules();
  std::unique_ptr<kvw::platform::File> other;
  kvw::platform::OpenOptions shared;
  ASSERT_TRUE(env.OpenFile(PathOf(kYear), shared, &other).ok());
  // Bytes 350 to 33,117 are exactly the step that the next growth would append. A second handle
  // can lock them although the file ends at 350, because a range lock may lie beyond the end.
  ASSERT_TRUE(other->LockRange(350, 32768, kvw::platform::LockMode::kExclusive).ok());
  EXPECT_FALSE(f->Write(MakeRec(2).get(), nullptr));
  EXPECT_EQ(ReadFileBytes(PathOf(kYear)).size(), 350u);
  ASSERT_TRUE(other->UnlockRange(350, 32768).ok());
  other.reset();

  // A full disk during the append.
  env.ClearRules();
  kvw::platform::FaultRule full;
  full.op = kvw::platform::FaultOp::kWrite;
  full.error = kvw::platform::Err::kDiskFull;
  // 1000 bytes get through before the error, leaving 350 + 1000 = 1350 bytes. Slot 2 covers 700 to
  // 1050 and already fits, which is why the later write succeeds without growing the file.
  full.short_write = 1000;
  env.AddRule(full);
  EXPECT_FALSE(f->Write(MakeRec(2).get(), nullptr));
  std::vector<uint8_t> b = ReadFileBytes(PathOf(kYear));
  EXPECT_EQ(b.size(), 1350u);
  for (size_t i = 350; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  int error = 0;
  EXPECT_EQ(f->orphanSumRec(2, &error), nullptr);

  // The part appended before the disk filled up is used by the next write.
  env.ClearRules();
  EXPECT_TRUE(f->Write(MakeRec(2).get(), nullptr));
  EXPECT_EQ(ReadFileBytes(PathOf(kYear)).size(), 1350u);
  std::unique_ptr<CSumRec> back(f->orphanSumRec(2, &error));
  EXPECT_NE(back, nullptr);
}

// Once opened, a year's file stays with the manager and the same pointer is returned again.
// orphanSumFile instead opens a separate object that the caller owns and the manager does not
// count.
TEST_F(SumFileTest, ManagerHoldsOneFilePerYear) {
  CSumFileMgr none;
  EXPECT_EQ(none.GetSumFile(kYear, true), nullptr);  // no root yet

  CSumFileMgr mgr;
  EXPECT_TRUE(mgr.Init(root(), 1, kYear));
  CSumFile* f = mgr.GetSumFile(kYear, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(mgr.GetSumFile(kYear, false), f);
  EXPECT_EQ(mgr.GetCount(), 1u);
  // A failed open must not leave an entry behind, so the count stays at 1.
  EXPECT_EQ(mgr.GetSumFile(1999, true), nullptr);  // no folder
  EXPECT_EQ(mgr.GetCount(), 1u);

  std::unique_ptr<CSumFile> own(mgr.orphanSumFile(kYear, true));
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own.get(), f);
  EXPECT_EQ(mgr.GetCount(), 1u);
}

TEST_F(SumFileTest, ManagerRecordThisYearThenLastYearThenMade) {
  CSumFileMgr mgr;
  mgr.Init(root(), 1, kYear);
  KvDbRec_t client = {};
  client.clientId = 2001;
  client.sumRecSeqNum = 8;
  // Ten characters fill the surname without a zero byte after them, so copying it must stop at the
  // length and not look for a terminator.
  std::memcpy(client.name.person.surname, "FROMCLIENT", 10);

  int error = -5;
  std::unique_ptr<CSumRec> made(mgr.orphanSumRec(&client, kYear, &error));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(GetSumText(*made->GetSumRec(), 1), "FROMCLIENT");

  // The stored record belongs to client 1008 and the request to client 2001. It is returned all
  // the same, because this lookup goes by the sequence number.
  ASSERT_TRUE(mgr.GetSumFile(kYear - 1, true)->Write(MakeRec(8).get(), nullptr));
  std::unique_ptr<CSumRec> last(mgr.orphanSumRec(&client, kYear, &error));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(GetSumText(*last->GetSumRec(), 1), "SURNAME8");  // not compared with the client

  std::unique_ptr<CSumRec> mine = MakeRec(8);
  SetSumText(mine->GetSumRec(), 1, "THISYEAR");
  ASSERT_TRUE(mgr.GetSumFile(kYear, true)->Write(mine.get(), nullptr));
  std::unique_ptr<CSumRec> current(mgr.orphanSumRec(&client, kYear, &error));
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(GetSumText(*current->GetSumRec(), 1), "THISYEAR");

  // The file form: the record of the client's number, or one made from it on request.
  CSumFile* f = mgr.GetSumFile(kYear, true);
  // Number 9 is not in the file, so the plain lookup ends in 99. With true the record is built
  // from the client and the error becomes 0.
  client.sumRecSeqNum = 9;
  EXPECT_EQ(f->orphanSumRec(&client, false, &error), nullptr);
  EXPECT_EQ(error, 99);
  std::unique_ptr<CSumRec> created(f->orphanSumRec(&client, true, &error));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(+created->GetSumRec()->seqNum, 9u);
}

// The year range source is a plain function pointer without state, so the test changes these
// globals between checks to alter what it reports.
int g_oldest = 0, g_newest = 0;
bool TestYearRange(int* oldest, int* newest) {
  *oldest = g_oldest;
  *newest = g_newest;
  return g_oldest <= g_newest;
}

TEST_F(SumFileTest, ManagerSequenceNumbersAreFreeOnlyWhenNoYearUsesThem) {
  // Number 12 is stored in 2021 only. It counts as taken while the range includes 2021, and as
  // free when the range is unset, empty or starts at 2022.
  CSumFileMgr mgr;
  mgr.Init(root(), 1, kYear);
  ASSERT_TRUE(mgr.GetSumFile(kYear - 2, true)->Write(MakeRec(12).get(), nullptr));
  EXPECT_TRUE(mgr.IsAvailableSeqNum(12));  // no directory: every number is free

  kvw::SetSumYearRangeSource(&TestYearRange);
  g_oldest = 2026;
  g_newest = 1990;  // an empty range
  EXPECT_TRUE(mgr.IsAvailableSeqNum(12));
  g_oldest = kYear - 2;
  g_newest = kYear;
  EXPECT_FALSE(mgr.IsAvailableSeqNum(12));
  EXPECT_TRUE(mgr.IsAvailableSeqNum(13));
  // Only the files there are were read: a check makes none.
  EXPECT_FALSE(kvw::platform::GetEnv()->FileExists(PathOf(kYear - 1)));
  EXPECT_FALSE(kvw::platform::GetEnv()->FileExists(PathOf(kYear)));
  g_oldest = kYear - 1;
  EXPECT_TRUE(mgr.IsAvailableSeqNum(12));
  // A file another process makes later is read at the next check.
  CSumFileMgr other;
  other.Init(root(), 1, kYear);
  ASSERT_TRUE(other.GetSumFile(kYear, true)->Write(MakeRec(13).get(), nullptr));
  EXPECT_FALSE(mgr.IsAvailableSeqNum(13));
}

class BestSumRecTest : public SumFileTest {
 protected:
  // GetBestSumRec uses the global manager, so one is installed there, and the base class deletes
  // it in TearDown. The base SetUp must run first because it makes the folders and resets the
  // context.
  void SetUp() override {
    SumFileTest::SetUp();
    g_pCSumFileMgr = new CSumFileMgr();
    g_pCSumFileMgr->Init(root(), 1, kYear);
    client_.clientId = 500;
    client_.sumRecSeqNum = 21;
    client_.createTime = 1234;
    client_.keyDate = 19700101;
    std::memcpy(client_.name.person.surname, "BEST", 4);
  }

  // A record of the client as the summary file would hold it.
  std::unique_ptr<CSumRec> Stored(const char* surname) {
    // Built from client_, the record has the same id, number, creation time and key date, so it
    // matches the client. The statuses, codes and one-letter texts are nonzero to show which of
    // them get cleared in the carry-forward.
    auto rec = std::make_unique<CSumRec>(&client_);
    SumRec_t* r = rec->GetSumRec();
    SetSumText(r, 1, surname);
    for (int n : {3, 4, 16, 20, 22, 23, 24, 25}) SetSumText(r, n, "X");
    SetSumText(r, 5, "KEPT");
    r->yearStatus = 0x00F0F000;
    r->clientStatus = 0xFFFFFFFF;
    r->yearlyCode = 7;
    r->printStatus = 3;
    r->efileCodes = 0x1234;
    r->prevYrSaveLevel = 55;
    r->calcSaveLevel = 66;
    return rec;
  }
  void Put(int year, CSumRec* rec) {
    ASSERT_TRUE(g_pCSumFileMgr->GetSumFile(year, true)->Write(rec, nullptr));
  }

  KvDbRec_t client_ = {};
};

// Last year's record becomes the base for this year: the name and field 5 stay, while the year
// status, codes, print status and the listed texts start empty. The level handed back is last
// year's calcSaveLevel.
TEST_F(BestSumRecTest, OnlyLastYearsRecordIsCarriedForward) {
  Put(kYear - 1, Stored("LASTYEAR").get());
  SumRec_t out;
  uint32_t level = 0;
  EXPECT_EQ(GetBestSumRec(&client_, &out, 0, &level), 0);
  EXPECT_EQ(level, 66u);
  EXPECT_EQ(GetSumText(out, 1), "LASTYEAR");
  EXPECT_EQ(GetSumText(out, 5), "KEPT");
  for (int n : {3, 4, 16, 20, 22, 23, 24, 25}) EXPECT_EQ(GetSumText(out, n), "") << n;
  EXPECT_EQ(+out.yearStatus, 0u);
  // Bits count from the top, with bit 0 as 0x80000000, so bits 3 to 7 make the mask 0x1F000000.
  EXPECT_EQ(+out.clientStatus, 0xFFFFFFFFu & ~0x1F000000u);  // bits 3-7 cleared
  EXPECT_EQ(+out.yearlyCode, 0);
  EXPECT_EQ(+out.printStatus, 0);
  EXPECT_EQ(+out.efileCodes, 0);
  EXPECT_EQ(+out.prevYrSaveLevel, 0);
  EXPECT_EQ(+out.calcSaveLevel, 66);
}

TEST_F(BestSumRecTest, ThisYearsRecordAndTheRollOverCheck) {
  std::unique_ptr<CSumRec> last = Stored("LAST");
  Put(kYear - 1, last.get());
  std::unique_ptr<CSumRec> current = Stored("CURRENT");
  Put(kYear, current.get());
  SumRec_t out;
  EXPECT_EQ(GetBestSumRec(&client_, &out, 1, nullptr), 0);
  EXPECT_EQ(GetSumText(out, 1), "CURRENT");
  EXPECT_EQ(GetSumText(out, 25), "X");
  // Recorded at roll-over 55, last year now 66: last year changed since.
  EXPECT_EQ(+out.yearStatus, 0x00F0F000u | 0x00000008u);

  // Last year's level now equals the 55 that the current record noted at roll-over, so the
  // 0x00000008 mark must not appear.
  last->GetSumRec()->calcSaveLevel = 55;
  Put(kYear - 1, last.get());
  EXPECT_EQ(GetBestSumRec(&client_, &out, 1, nullptr), 0);
  EXPECT_EQ(+out.yearStatus, 0x00F0F000u);

  // A record of another client in the slot does not count.
  client_.createTime = 1;
  // Changing the creation time alone would not be enough, because IsMatch accepts a record when
  // either createTime or keyDate agrees.
  client_.keyDate = 1;
  EXPECT_EQ(GetBestSumRec(&client_, &out, 0, nullptr), 0);
  EXPECT_EQ(GetSumText(out, 1), "BEST");
}

TEST_F(BestSumRecTest, WithoutRecordsOneIsMadeFromTheClient) {
  // Inactivity code 5 and year 2010 (1980 + 30) in the client's status flags.
  client_.statusFlags = static_cast<uint16_t>((5 << 3) | (30 << 9));
  SumRec_t out;
  EXPECT_EQ(GetBestSumRec(&client_, &out, 0, nullptr), 0);
  EXPECT_EQ(GetSumText(out, 1), "BEST");
  EXPECT_EQ(+out.lastDate, 0);
  // The code and the years since 1980 are packed with another shift than in the client's flags: 5
  // | 30 << 6 is 1925.
  EXPECT_EQ(+out.inactivity, 5 | (30 << 6));
  EXPECT_EQ(+out.clientStatus, 0x80000000u);  // inactive since before this year

  struct Case {
    int code, sinceYear, markInactive;
    uint32_t clientStatus;
  };
  const Case cases[] = {
      {0, 2010, 0, 0},        {32, 2010, 0, 0}, {5, kYear, 0, 0}, {5, kYear - 1, 0, 0x80000000u},
      {0, 0, 1, 0x80000000u},
  };
  // Code 5 sets the top bit only if the year lies before 2023, and markInactive sets it without a
  // code. Codes 0 and 32 leave it clear even with an old year.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.sinceYear << " " << c.markInactive);
    int since = c.sinceYear != 0 ? c.sinceYear - 1980 : 0;
    client_.statusFlags = static_cast<uint16_t>((c.code << 3) | (since << 9));
    EXPECT_EQ(GetBestSumRec(&client_, &out, c.markInactive, nullptr), 0);
    EXPECT_EQ(+out.clientStatus, c.clientStatus);
  }

  delete g_pCSumFileMgr;  // without a manager, the same
  // The null matters twice: GetBestSumRec must see that there is no manager, and TearDown deletes
  // this pointer again.
  g_pCSumFileMgr = nullptr;
  client_.statusFlags = 0;
  EXPECT_EQ(GetBestSumRec(&client_, &out, 0, nullptr), 0);
  EXPECT_EQ(GetSumText(out, 1), "BEST");
}

KvDbRec_t g_lookupRecord = {};
// Knows a single client, the one in g_lookupRecord. GetBestSumRec has to pass on the 4 returned
// for other ids.
int TestClientRecord(int32_t clientId, KvDbRec_t* out) {
  if (clientId != g_lookupRecord.clientId) return 4;  // the database's "not found"
  *out = g_lookupRecord;
  return 0;
}

TEST_F(BestSumRecTest, ByClientIdAndWithoutBuffers) {
  SumRec_t out;
  // The 0xEE fill makes the clientId check meaningful: a 0 shows that out is cleared even when the
  // call fails with 99.
  std::memset(&out, 0xEE, sizeof out);
  EXPECT_EQ(GetBestSumRec(500, &out), 99);  // no client database
  EXPECT_EQ(+out.clientId, 0);
  EXPECT_EQ(GetBestSumRec(&client_, nullptr, 0, nullptr), 99);
  EXPECT_EQ(GetBestSumRec(nullptr, &out, 0, nullptr), 99);

  kvw::SetSumClientRecordSource(&TestClientRecord);
  g_lookupRecord = client_;
  EXPECT_EQ(GetBestSumRec(501, &out), 4);
  EXPECT_EQ(GetBestSumRec(500, &out), 0);
  EXPECT_EQ(GetSumText(out, 1), "BEST");
  EXPECT_EQ(+out.seqNum, 21u);
}

// --- several processes on one new file

constexpr int kWriters = 6;
// The writers share the numbers 1 to 2400 without gaps: writer 0 takes 1, 7, 13 and so on, and
// writer 5 ends at 6 + 399 * 6 = 2400.
constexpr unsigned kRecordsEach = 400;

// Waits for the start signal, writes the records seq = index + 1 + k * writers
// (so that all writers push the end of the file together), then waits until
// every writer's records are there and checks them all.
KVW_CHILD_MAIN(sum_writer) {
  // A child process has no fixture, so it sets the tax type and scrambler itself, with the same
  // key as its siblings whose records it reads. The return value tells the parent what failed: 7
  // no start signal, 3 open, 4 write, 5 wrong contents, 6 records still absent after the last
  // round.
  if (args.size() != 3) return 2;
  kvw::Ctx().taxType = 1;
  ScopedScrambler scrambler;
  const unsigned index = static_cast<unsigned>(std::stoul(args[1]));
  kvw::platform::Env* env = kvw::platform::GetEnv();
  for (int i = 0; !env->FileExists(args[2]); ++i) {
    if (i > 1000000) return 7;
    env->SleepMs(1);
  }
  CSumFile f;
  int error = 0;
  // Truncation must be off, or a child that opens late would wipe what the others have written.
  if (!f.InitFile(args[0].c_str(), 1, kYear, false, &error)) return 3;
  for (unsigned k = 0; k < kRecordsEach; ++k) {
    if (!f.Write(MakeRec(index + 1 + k * kWriters).get(), nullptr)) return 4;
  }
  const unsigned total = kWriters * kRecordsEach;
  for (int round = 0; round < 3000; ++round) {
    unsigned found = 0;
    bool allRight = true;
    for (unsigned seq = 1; seq <= total; ++seq) {
      std::unique_ptr<CSumRec> r(f.orphanSumRec(seq, &error));
      // An unwritten slot is no error, since its writer may still be busy, and the next round
      // looks again. A record with the wrong id or surname fails the child right after the round.
      if (r == nullptr) continue;
      ++found;
      allRight = allRight && r->GetSumRec()->clientId == static_cast<int32_t>(seq) + 1000 &&
                 GetSumText(*r->GetSumRec(), 1) == "SURNAME" + std::to_string(seq);
    }
    if (!allRight) return 5;
    if (found == total) return 0;
    kvw::platform::GetEnv()->SleepMs(1);
  }
  return 6;
}

TEST_F(SumFileTest, SeveralProcessesWriteIntoOneNewFile) {
  const std::string go = dir_.Sub("go");
  std::vector<std::unique_ptr<kvw::platform::Process>> children;
  for (int i = 0; i < kWriters; ++i) {
    children.push_back(kvw::testing::StartChild("sum_writer", {root(), std::to_string(i), go}));
  }
  // The start file appears only after the children were started, so they leave their wait loops
  // close together and compete for the header and the first growth steps.
  ASSERT_TRUE(kvw::testing::WriteFileBytes(go, {1}));
  for (auto& child : children) {
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 0);
  }
  auto f = Open();
  unsigned cursor = 0;
  unsigned count = 0;
  for (std::unique_ptr<CSumRec> r(f->orphanGetFirst(&cursor)); r != nullptr;
       r.reset(f->orphanGetNext(&cursor))) {
    ++count;
  }
  EXPECT_EQ(count, kWriters * kRecordsEach);
  // Growth kept its steps: the header slot plus whole 32,768-byte appends.
  uint64_t size = ReadFileBytes(PathOf(kYear)).size();
  EXPECT_EQ((size - 350) % 32768, 0u);
  // Slot 2400 ends at 2401 * 350 = 840,350, the least size that holds every record.
  EXPECT_GE(size, 350u + 350u * kWriters * kRecordsEach);
}

}  // namespace
