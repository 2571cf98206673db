/*
 * Exercises CMemRec, the record base class, from memory to the packed section in the family file
 * and back. Set puts bytes into the object, Commit packs them behind an 18-byte header and writes
 * the section, and a new object loads that section on first access. Tests therefore write with one
 * object and check with another, or read the section directly, so that bytes held in memory cannot
 * hide a storage error. Much of the rest concerns failure: an absent section is quiet, a damaged
 * one is reported and blocks Commit until new content replaces it, and a refused Commit leaves the
 * stored section as it was.
 */
#include "member/mem_rec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "foundation/context.h"
#include "member/bytes.h"
#include "member/keyword_area.h"
#include "member/mem_rec_test_util.h"
#include "member/record_codec.h"
#include "testing/file_util.h"

namespace {

using kvw::testing::KeywordRecord;
using kvw::testing::MessageRecorder;
using kvw::testing::NoiseBytes;
using kvw::testing::OwnerFixture;

// Neighbouring bytes differ, so a shifted or cut copy shows up in a comparison. Values wrap at
// 256: with start 1, index 255 holds 0 and index 256 holds 1 again.
std::vector<uint8_t> Counting(size_t n, uint8_t start = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

// The Get is exact, so a record longer than the capacity counts as a failure and not as a shorter
// record. Failure and a record of length zero both come back as an empty vector.
std::vector<uint8_t> GetAll(CMemRec& r, unsigned capacity = 600000) {
  std::vector<uint8_t> out(capacity);
  unsigned got = 0;
  if (!r.Get(out.data(), capacity, &got, true)) return {};
  out.resize(got);
  return out;
}

// The plain record buffer stored in a section, unpacked.
std::vector<uint8_t> StoredPlain(CKVFile& file, int section) {
  std::vector<uint8_t> packed(70000);
  unsigned got = 0;
  if (!file.ReadSection(section, packed.data(), static_cast<unsigned>(packed.size()), &got)) {
    return {};
  }
  // The room exceeds the largest plain buffer the format takes, 511,982 data bytes plus the
  // 18-byte header, which makes 512,000.
  std::vector<uint8_t> plain(600000);
  unsigned plain_len = 0;
  int code = 0;
  if (!kvw::codec::Unpack(packed.data(), got, plain.data(), static_cast<unsigned>(plain.size()),
                          &plain_len, &code)) {
    return {};
  }
  plain.resize(plain_len);
  return plain;
}

class MemRecTest : public ::testing::Test {
 protected:
  void TearDown() override { kvw::ResetContextForTesting(); }
  OwnerFixture fx;
};

// Ids whose copies keep their first four bytes; every other record hands them out as 0.
TEST_F(MemRecTest, FirstFourBytesZeroedExceptForSomeIds) {
  struct Case {
    int id;
    bool kept;
  };
  // Id 10000002 has its first bytes cleared although id 2 keeps them, so a large id must not be
  // mistaken for a small one.
  const Case cases[] = {{2, true},   {18, true},  {19, true}, {21, true},
                        {22, false}, {30, false}, {9, false}, {10000002, false}};
  for (const Case& c : cases) {
    CMemRec r(&fx.owner, c.id, 0);
    ASSERT_TRUE(r.Set(Counting(8).data(), 8, false));
    const std::vector<uint8_t> got = GetAll(r);
    ASSERT_EQ(got.size(), 8u) << c.id;
    const std::vector<uint8_t> head(got.begin(), got.begin() + 4);
    const std::vector<uint8_t> want =
        c.kept ? std::vector<uint8_t>{1, 2, 3, 4} : std::vector<uint8_t>(4, 0);
    EXPECT_EQ(head, want) << c.id;
    EXPECT_EQ(got[4], 5) << c.id;
  }
  // A free-standing record hands its bytes out as they are.
  CMemRec free_standing(nullptr, 22, 0);
  // With an owner, id 22 would lose its first four bytes, as the table shows; without one they
  // stay 1 to 4.
  free_standing.Set(Counting(8).data(), 8, false);
  EXPECT_EQ(GetAll(free_standing), Counting(8));
}

TEST_F(MemRecTest, ExactAndTruncatingGet) {
  CMemRec r(&fx.owner, 2, 0);
  ASSERT_TRUE(r.Set(Counting(10).data(), 10, false));
  struct Case {
    unsigned capacity;
    bool exact;
    bool ok;
    unsigned length;
  };
  // The record has 10 bytes. With capacity 9 an exact read fails and reports length 0, while a
  // read that may truncate succeeds with 9. Capacity 0 is also a success when truncation is
  // allowed.
  const Case cases[] = {{10, true, true, 10}, {9, true, false, 0},  {9, false, true, 9},
                        {3, false, true, 3},  {20, true, true, 10}, {0, false, true, 0}};
  for (const Case& c : cases) {
    // The extra byte is a guard behind the capacity. It also keeps data() from being null at
    // capacity 0, which matters because Get refuses a null buffer.
    std::vector<uint8_t> buf(c.capacity + 1, 0xEE);
    unsigned got = 77;
    EXPECT_EQ(r.Get(buf.data(), c.capacity, &got, c.exact), c.ok) << c.capacity << c.exact;
    EXPECT_EQ(got, c.length) << c.capacity << c.exact;
    EXPECT_EQ(buf[c.capacity], 0xEE) << "nothing written past the capacity";
  }
  unsigned got = 0;
  EXPECT_FALSE(r.Get(nullptr, 10, &got, false));
}

TEST_F(MemRecTest, CommitWritesPackedSectionAndFreshRecordReadsItBack) {
  const std::vector<uint8_t> bytes = Counting(300);
  {
    CMemRec r(&fx.owner, 22, 3);
    // Plan 3 of this id is stored in section 1163, 150 above the 1013 that plan 0 uses in the
    // tests below.
    ASSERT_EQ(r.GetStorageSection(), 1000 + 150 + 3 + 10);
    ASSERT_TRUE(r.Set(bytes.data(), 300, true));
    ASSERT_TRUE(r.IsDirty());
    ASSERT_TRUE(r.Commit());
    EXPECT_TRUE(r.IsDirty()) << "the member clears dirty when it drops its data";
  }
  // The stored header carries the ids and the length; the bytes as Get hands them out.
  const std::vector<uint8_t> plain = StoredPlain(fx.owner.file(), 1163);
  // 18 header bytes and 300 data bytes. The header has the id at 0 and the plan at 12, and the
  // data begins at 18.
  ASSERT_EQ(plain.size(), 318u);
  EXPECT_EQ(kvw::bytes::GetI16(plain.data()), 22);
  EXPECT_EQ(kvw::bytes::GetI16(plain.data() + 12), 3);
  EXPECT_EQ(kvw::codec::DataLength(plain.data()), 300u);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 18, plain.begin() + 22),
            std::vector<uint8_t>(4, 0));
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 22, plain.end()),
            std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));

  // The constructor does not touch the file; the first Get loads the section, and loading leaves
  // the record clean.
  CMemRec fresh(&fx.owner, 22, 3);
  EXPECT_FALSE(fresh.IsLoaded());
  std::vector<uint8_t> want = bytes;
  std::fill(want.begin(), want.begin() + 4, 0);
  EXPECT_EQ(GetAll(fresh), want);
  EXPECT_TRUE(fresh.IsLoaded());
  EXPECT_FALSE(fresh.IsDirty());
}

TEST_F(MemRecTest, MarkForDeletionRemovesTheSectionAtCommit) {
  CMemRec r(&fx.owner, 2, 0);
  ASSERT_TRUE(r.Set(Counting(5).data(), 5, true));
  ASSERT_TRUE(r.Commit());
  ASSERT_TRUE(fx.owner.file().AccessSection(1032));

  // Setting no bytes is a request to delete and does not store an empty record.
  ASSERT_TRUE(r.Set(nullptr, 0, true));
  EXPECT_TRUE(r.IsMarkForDeletion());
  EXPECT_TRUE(r.IsDirty());
  EXPECT_EQ(r.GetRecLen(), 5u) << "the bytes stay until the record is dropped";
  ASSERT_TRUE(r.Commit());
  // A deleting Commit clears the dirty state itself, unlike one that writes, which leaves the
  // record dirty.
  EXPECT_FALSE(r.IsDirty());
  EXPECT_FALSE(fx.owner.file().AccessSection(1032));

  // Withdrawing the mark does not make the record dirty.
  r.MarkForDeletion(false);
  EXPECT_FALSE(r.IsMarkForDeletion());
  EXPECT_FALSE(r.IsDirty());
}

TEST_F(MemRecTest, CommitRefusals) {
  CMemRec free_standing(nullptr, 2, 0);
  free_standing.Set(Counting(4).data(), 4, true);
  EXPECT_FALSE(free_standing.Commit());

  CMemRec clean(&fx.owner, 2, 0);
  EXPECT_TRUE(clean.Commit()) << "nothing to write";

  CMemRec no_section(&fx.owner, 25, 0);  // an undefined record type
  no_section.Set(Counting(4).data(), 4, true);
  EXPECT_EQ(no_section.GetStorageSection(), -1);
  EXPECT_FALSE(no_section.Commit());

  CMemRec guarded(&fx.owner, 2, 0);
  guarded.Set(Counting(4).data(), 4, true);
  fx.owner.read_security_failed_ = true;
  EXPECT_FALSE(guarded.Commit());
  fx.owner.read_security_failed_ = false;
  // The same record commits once the owner's flag is cleared, so the refusal kept both its bytes
  // and its dirty state, and the flag is looked at again on each Commit.
  EXPECT_TRUE(guarded.Commit());

  // The record is still dirty after its successful Commit, so this one does not end early with
  // nothing to write. A member number of 0 gives section 0, where an undefined type gives -1;
  // neither can be committed.
  fx.owner.member_ = 0;
  EXPECT_EQ(guarded.GetStorageSection(), 0);
  EXPECT_FALSE(guarded.Commit());
}

TEST_F(MemRecTest, AbsentSectionLoadsQuietly) {
  MessageRecorder messages;
  CMemRec r(&fx.owner, 22, 0);
  // The length starts at 5 to show that a failed Get resets it. An absent section is not a load
  // failure, which matters because a load failure would block a later Commit.
  unsigned got = 5;
  std::vector<uint8_t> buf(100);
  EXPECT_FALSE(r.Get(buf.data(), 100, &got, false));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(r.IsLoadFailed());
  EXPECT_TRUE(messages.messages.empty());
}

// A section whose bytes do not unpack is reported with category 3; the answer 1 retries.
TEST_F(MemRecTest, GarbageSectionIsReportedAndRetriedOnRequest) {
  std::vector<uint8_t> garbage = NoiseBytes(200);
  // The header is well formed and names id 22 with 500 bytes, so it is the data behind it that
  // fails to unpack.
  kvw::codec::PutMemberHeader(garbage.data(), 22, 0, 500);
  garbage[6] = 1;  // claims to be compressed
  ASSERT_TRUE(fx.owner.file().WriteSection(1013, garbage.data(), 200));
  fx.owner.file_number_ = 4711;

  MessageRecorder messages;
  messages.answers = {1};  // one retry, then give up
  CMemRec r(&fx.owner, 22, 0);
  EXPECT_FALSE(r.Load());
  // Two attempts give two messages: the first is answered with 1 and tried again, and the second
  // finds no answer left and ends the load.
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[0].category, 3);
  EXPECT_NE(messages.messages[0].code, 0);
  EXPECT_EQ(messages.messages[0].text, "4711 yr=2024 Section 1013, read");
  EXPECT_TRUE(r.IsLoadFailed());

  unsigned got = 0;
  std::vector<uint8_t> buf(100);
  messages.answers = {};
  EXPECT_FALSE(r.Get(buf.data(), 100, &got, false));
  EXPECT_NE(r.GetLoadError(), 0);
  // The dirty state is forced, because Commit on a clean record returns true and would prove
  // nothing about the failed load.
  r.SetDirty(true);
  EXPECT_FALSE(r.Commit()) << "what could not be read is never written back";
  EXPECT_EQ(fx.owner.file().GetSectionLength(1013), 200u);
  // A plain buffer clears the failure.
  std::vector<uint8_t> plain(22, 0);
  // 22 bytes are the 18-byte header and 4 data bytes, which agrees with the length written into
  // the header.
  kvw::codec::PutMemberHeader(plain.data(), 22, 0, 4);
  EXPECT_TRUE(r.Load(plain.data(), 22));
  EXPECT_FALSE(r.IsLoadFailed());
  // So does new content from the caller, which replaces the damaged record.
  CMemRec again(&fx.owner, 22, 0);
  EXPECT_FALSE(again.Load());
  again.Set(Counting(24).data(), 24, true);
  EXPECT_FALSE(again.IsLoadFailed());
  ASSERT_TRUE(again.Commit());
  std::vector<uint8_t> want = Counting(24);
  std::fill(want.begin(), want.begin() + 4, 0);
  CMemRec reread(&fx.owner, 22, 0);
  EXPECT_EQ(GetAll(reread), want);
}

// A section whose stream ends early is damaged, however much of it expands:
// never a sound load of the record's start, and never written back cut.
TEST_F(MemRecTest, CutRecordIsReportedAsDamagedAndNotWrittenBack) {
  std::vector<uint8_t> yearly = KeywordRecord(20, {});
  // The numbers vary from entry to entry, 0, 7919, 15838 and so on, so the packed stream keeps
  // enough length to be cut at several places.
  for (int i = 0; yearly.size() < 6000; ++i) {
    kvw::kwarea::AppendEntry(&yearly, static_cast<int16_t>(1000 + i % 300),
                             "value " + std::to_string(i * 7919 % 100000));
  }
  CMemRec writer(&fx.owner, 22, 0);
  writer.Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
  ASSERT_TRUE(writer.Commit());
  std::vector<uint8_t> packed(70000);
  unsigned packed_len = 0;
  ASSERT_TRUE(fx.owner.file().ReadSection(1013, packed.data(), 70000, &packed_len));
  packed.resize(packed_len);
  std::fill(yearly.begin(), yearly.begin() + 4, 0);  // as reads hand it out

  for (const unsigned percent : {10u, 50u, 90u, 99u}) {
    // At least 19 bytes remain, the header and one byte of the stream, so the cut falls in the
    // data and the header stays whole.
    const unsigned keep = std::max(19u, packed_len * percent / 100);
    const std::vector<uint8_t> cut(packed.begin(), packed.begin() + keep);
    ASSERT_TRUE(fx.owner.file().WriteSection(1013, cut.data(), keep));
    MessageRecorder messages;
    CMemRec r(&fx.owner, 22, 0);
    EXPECT_TRUE(GetAll(r).empty()) << percent;
    ASSERT_EQ(messages.messages.size(), 1u) << percent;
    EXPECT_EQ(messages.messages[0].category, 3);
    EXPECT_EQ(messages.messages[0].code, 4) << percent;
    EXPECT_TRUE(r.IsLoadFailed());
    EXPECT_EQ(r.GetLoadError(), 4);
    // Changing the save level and forcing the dirty state imitate a caller who edits the record
    // after a failed load. Commit must still refuse, or the start of the record would replace the
    // section.
    r.SetSaveLevel(9);
    r.SetDirty(true);
    EXPECT_FALSE(r.Commit()) << percent;
    EXPECT_EQ(fx.owner.file().GetSectionLength(1013), keep) << "the stored section stays";
  }
  // A header that announces less than the stream holds would have the record
  // taken cut.
  std::vector<uint8_t> shorter = packed;
  // The stream is complete here and only the announced length is 10 too small, so the error is 3
  // and not the 4 of a cut stream.
  kvw::codec::SetDataLength(shorter.data(), static_cast<uint32_t>(yearly.size() - 10));
  ASSERT_TRUE(fx.owner.file().WriteSection(1013, shorter.data(), packed_len));
  CMemRec short_header(&fx.owner, 22, 0);
  EXPECT_FALSE(short_header.Load());
  EXPECT_EQ(short_header.GetLoadError(), 3);
  // Only the stream's end marker missing: every byte is there and the CRC
  // agrees, so the record is whole.
  const std::vector<uint8_t> last_byte_off(packed.begin(), packed.end() - 1);
  ASSERT_TRUE(fx.owner.file().WriteSection(1013, last_byte_off.data(), packed_len - 1));
  CMemRec whole(&fx.owner, 22, 0);
  const std::vector<uint8_t> got = GetAll(whole);
  // Either outcome is accepted, a refusal or the whole record. What must not come back is a
  // shortened one.
  EXPECT_TRUE(got.empty() || got == yearly);
  // The caller's new content replaces a cut record.
  ASSERT_TRUE(fx.owner.file().WriteSection(1013, packed.data(), packed_len / 2));
  CMemRec replaced(&fx.owner, 22, 0);
  EXPECT_FALSE(replaced.Load());
  // 100 bytes replace the record outright; nothing of the damaged section is merged into them.
  replaced.Set(yearly.data(), 100, true);
  ASSERT_TRUE(replaced.Commit());
  CMemRec reread(&fx.owner, 22, 0);
  EXPECT_EQ(GetAll(reread), std::vector<uint8_t>(yearly.begin(), yearly.begin() + 100));
}

TEST_F(MemRecTest, ReadFailureIsReportedWithCategoryTwo) {
  std::vector<uint8_t> plain(30, 7);
  CMemRec writer(&fx.owner, 2, 0);
  writer.Set(plain.data(), 30, true);
  ASSERT_TRUE(writer.Commit());
  // Damage the header signature: every read of the container now fails.
  std::vector<uint8_t> image = kvw::testing::ReadFileBytes(fx.owner.path());
  image[0] = 'X';
  ASSERT_TRUE(kvw::testing::WriteFileBytes(fx.owner.path(), image));

  MessageRecorder messages;
  CMemRec r(&fx.owner, 2, 0);
  EXPECT_FALSE(r.Load());
  ASSERT_EQ(messages.messages.size(), 1u);
  // Category 2 means the section could not be read at all, and the code is the file's own error.
  // Category 3 is for bytes that were read but do not unpack.
  EXPECT_EQ(messages.messages[0].category, 2);
  EXPECT_EQ(messages.messages[0].code, FILE_ERR_SIGNATURE);
  EXPECT_TRUE(r.IsLoadFailed());
}

TEST_F(MemRecTest, SectionClaimingAHugeRecordIsRefusedWithCodeNine) {
  std::vector<uint8_t> packed(40, 0);
  // The header claims 511,983 data bytes, one above the limit, while the section holds only 40
  // bytes. The claim alone is enough for the refusal.
  kvw::codec::PutMemberHeader(packed.data(), 22, 0, 512001 - 18);
  ASSERT_TRUE(fx.owner.file().WriteSection(1013, packed.data(), 40));
  MessageRecorder messages;
  CMemRec r(&fx.owner, 22, 0);
  EXPECT_FALSE(r.Load());
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].category, 0);
  EXPECT_EQ(messages.messages[0].code, 9);
  EXPECT_TRUE(r.IsLoadFailed());
}

// Both sides of the stored format's limits: what fits round-trips, what does
// not is refused and leaves the section as it was.
TEST_F(MemRecTest, LargeRecordsRoundTripOrFailTheirCommit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool fits;
  };
  // Two limits are tested. These bytes pack well and reach the limit on the plain length, 511,982.
  // The noise does not pack and meets a limit on the packed size, somewhere between 58,000 and
  // 59,000 bytes.
  std::vector<uint8_t> compressible(CMemRec::kMaxStoredLength);
  for (size_t i = 0; i < compressible.size(); ++i) compressible[i] = static_cast<uint8_t>(i % 7);
  std::vector<uint8_t> one_too_many = compressible;
  one_too_many.push_back(0);
  const Case cases[] = {
      {"58,000 incompressible bytes", NoiseBytes(58000), true},
      {"511,982 compressible bytes", compressible, true},
      {"59,000 incompressible bytes", NoiseBytes(59000), false},
      {"511,983 compressible bytes", one_too_many, false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> before = Counting(40);
    {
      // A small record is committed first, so that a refused Commit can be checked against
      // something: these 40 bytes must still be there.
      CMemRec old(&fx.owner, 2, 0);
      old.Set(before.data(), 40, true);
      ASSERT_TRUE(old.Commit());
    }
    CMemRec r(&fx.owner, 2, 0);
    // Set accepts the oversized records too. The limits apply at Commit, so callers have to check
    // its result.
    ASSERT_TRUE(r.Set(c.bytes.data(), static_cast<unsigned>(c.bytes.size()), true)) << c.name;
    EXPECT_EQ(r.Commit(), c.fits) << c.name;
    CMemRec reread(&fx.owner, 2, 0);
    if (c.fits) {
      EXPECT_EQ(r.GetCommitError(), 0) << c.name;
      EXPECT_EQ(GetAll(reread), c.bytes) << c.name;
    } else {
      EXPECT_EQ(r.GetCommitError(), kMemRecErrTooLarge) << c.name;
      EXPECT_EQ(GetAll(reread), before) << c.name;
    }
  }
}

TEST_F(MemRecTest, KeywordWalkBoundaries) {
  struct Case {
    const char* name;
    int id;
    std::vector<uint8_t> bytes;
    unsigned capacity;
    std::vector<std::pair<int, std::string>> want;
  };
  std::vector<uint8_t> marked(20, 0);
  // The keyword is stored low byte first, so 0x10 0x00 is 16. The 0xFB after it is a marker and
  // not part of the value "ab".
  marked.insert(marked.end(), {0x10, 0x00, 0xFB, 'a', 'b', 0});
  // In the cut case the walk goes on after the three characters handed out plus one for the NUL it
  // expects. That byte is 'd', so the next keyword is read from 'e' and 'f' as 0x6665. A caller
  // needs a buffer that holds the longest value.
  const Case cases[] = {
      {"keyword and NUL only", 22, KeywordRecord(20, {{7, ""}}), 50, {}},
      {"one-character value", 22, KeywordRecord(20, {{7, "x"}}), 50, {{7, "x"}}},
      {"marker skipped", 23, marked, 50, {{16, "ab"}}},
      {"permanent record starts at 150",
       1,
       KeywordRecord(150, {{1016, "v"}, {-5, "w"}}, 'F'),
       50,
       {{1016, "v"}, {-5, "w"}}},
      {"cut value resumes inside itself",
       24,
       KeywordRecord(20, {{0x4141, "abcdefgh"}}),
       4,
       // "abc" is handed out; 'd' is skipped; "ef" and "gh" read as keyword 0x6665 and value "gh".
       {{0x4141, "abc"}, {0x6665, "gh"}}},
      {"no keyword area for vars", 2, KeywordRecord(20, {{7, "x"}}), 50, {}},
  };
  for (const Case& c : cases) {
    CMemRec r(&fx.owner, c.id, 0);
    ASSERT_TRUE(r.Set(c.bytes.data(), static_cast<unsigned>(c.bytes.size()), false));
    std::vector<std::pair<int, std::string>> got;
    short kw = 0;
    std::vector<char> text(c.capacity);
    int pos = -1;
    // GetFirstKw sets the position, whatever it was before, and GetNextKw continues from it, so
    // the same variable has to be passed through the whole walk.
    for (bool ok = r.GetFirstKw(&kw, text.data(), c.capacity, &pos); ok;
         ok = r.GetNextKw(&kw, text.data(), c.capacity, &pos)) {
      got.emplace_back(kw, text.data());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  CMemRec vars(&fx.owner, 2, 0);
  short kw = 9;
  char text[8] = "zz";
  int pos = 9;
  // On failure the three outputs are reset, so a caller does not see the previous keyword or text.
  EXPECT_FALSE(vars.GetFirstKw(&kw, text, sizeof text, &pos));
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(kw, 0);
  EXPECT_STREQ(text, "");
}

TEST_F(MemRecTest, SaveLevels) {
  struct Case {
    int id;
    size_t length;
    int32_t want;  // -1: no save level
    unsigned offset;
  };
  // The level takes four bytes, at 116 for id 1 and at 10 for ids 22 and 23. That needs 10 + 4 =
  // 14 bytes, so the record of 14 has a level and the one of 13 has none.
  const Case cases[] = {{1, 150, 0x01020304, 116}, {22, 20, 0x01020304, 10},
                        {23, 14, 0x01020304, 10},  {24, 200, -1, 0},
                        {2, 200, -1, 0},           {22, 13, -1, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.length, 0);
    if (c.want >= 0) kvw::bytes::PutI32(bytes.data() + c.offset, c.want);
    CMemRec r(&fx.owner, c.id, 0);
    r.Set(bytes.data(), static_cast<unsigned>(bytes.size()), false);
    EXPECT_EQ(r.GetSaveLevel(), c.want) << c.id;
    EXPECT_EQ(r.IncrementSavelevel(), c.want >= 0) << c.id;
    if (c.want < 0) {
      EXPECT_FALSE(r.IsDirty()) << c.id;
      continue;
    }
    EXPECT_TRUE(r.IsDirty()) << c.id;
    EXPECT_EQ(kvw::bytes::GetI32(r.Data() + c.offset), c.want + 1) << c.id;
  }
  CMemRec negative(&fx.owner, 22, 0);
  // Four bytes of 0xFF read as -1. A negative level cannot be incremented, but SetSaveLevel may
  // replace it.
  std::vector<uint8_t> bytes(20, 0xFF);
  negative.Set(bytes.data(), 20, false);
  EXPECT_FALSE(negative.IncrementSavelevel());
  EXPECT_TRUE(negative.SetSaveLevel(5));
  EXPECT_EQ(negative.GetSaveLevel(), 5);
}

TEST_F(MemRecTest, NotificationsFollowReadsAndDirtySets) {
  CMemRec r(&fx.owner, 30, 2);
  r.Set(Counting(120).data(), 120, false);
  EXPECT_TRUE(fx.owner.notifications_.empty()) << "a clean set tells nobody";
  r.Set(Counting(110).data(), 110, true);
  std::vector<uint8_t> part(50);
  unsigned got = 0;
  // The notification tells the 50 bytes handed out and not the record's 110. Marking for deletion,
  // next, is announced as a set of length 0.
  ASSERT_TRUE(r.Get(part.data(), 50, &got, false));
  r.MarkForDeletion(true);
  ASSERT_EQ(fx.owner.notifications_.size(), 3u);
  EXPECT_TRUE(fx.owner.notifications_[0].set);
  EXPECT_EQ(fx.owner.notifications_[0].length, 110u);
  EXPECT_FALSE(fx.owner.notifications_[1].set);
  EXPECT_EQ(fx.owner.notifications_[1].length, 50u);
  EXPECT_EQ(fx.owner.notifications_[1].plan_id, 2);
  EXPECT_TRUE(fx.owner.notifications_[2].set);
  EXPECT_EQ(fx.owner.notifications_[2].length, 0u);
}

TEST_F(MemRecTest, SerializeProducesThePlainBufferThroughGet) {
  CMemRec r(&fx.owner, 22, 5);
  r.Set(Counting(10).data(), 10, false);
  std::vector<uint8_t> buf(40, 0xEE);
  unsigned got = 0;
  // 18 header bytes and 10 data bytes need 28, so 27 is one too few.
  EXPECT_FALSE(r.Serialize(buf.data(), 27, &got));
  ASSERT_TRUE(r.Serialize(buf.data(), 28, &got));
  EXPECT_EQ(got, 28u);
  std::vector<uint8_t> want(18, 0);
  want[0] = 22;
  want[12] = 5;
  want[2] = 10;
  const std::vector<uint8_t> data = Counting(10);
  // The data passes through Get, which clears the first four bytes for id 22.
  want.insert(want.end(), {0, 0, 0, 0});
  want.insert(want.end(), data.begin() + 4, data.end());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 28), want);

  // A record that is not loaded yet: the header still tells the length read.
  r.SetDirty(true);
  ASSERT_TRUE(r.Commit());
  // This object knows no length until its data is loaded, so the header has to take the length
  // from the read and not from the state before it.
  CMemRec unloaded(&fx.owner, 22, 5);
  std::vector<uint8_t> out(100, 0);
  ASSERT_TRUE(unloaded.Serialize(out.data(), 100, &got));
  EXPECT_EQ(got, 28u);
  EXPECT_EQ(kvw::codec::DataLength(out.data()), 10u);
}

TEST_F(MemRecTest, CopyFrom) {
  CMemRec stored(&fx.owner, 22, 1);
  stored.Set(Counting(12).data(), 12, true);
  ASSERT_TRUE(stored.Commit());

  kvw::testing::TestOwner other_owner(fx.dir.Sub("200.P24"), 2);
  CMemRec unloaded(&fx.owner, 22, 1);
  CMemRec copy(&other_owner, 9, 0);
  // The source has to be loaded from its section first. The copy takes over the id and plan, 22
  // and 1 in place of 9 and 0.
  ASSERT_TRUE(copy.CopyFrom(&unloaded, false));
  EXPECT_EQ(copy.GetOwner(), &other_owner) << "keeps its own parent";
  EXPECT_EQ(copy.GetRecId(), 22);
  EXPECT_EQ(copy.GetPlanId(), 1);
  EXPECT_TRUE(copy.IsDirty());
  std::vector<uint8_t> stored_bytes = Counting(12);
  std::fill(stored_bytes.begin(), stored_bytes.begin() + 4, 0);  // as Get handed them to storage
  EXPECT_EQ(std::vector<uint8_t>(copy.Data(), copy.Data() + copy.GetRecLen()), stored_bytes);

  CMemRec twin(&unloaded);  // CopyFrom(other, true)
  EXPECT_EQ(twin.GetOwner(), &fx.owner);
  EXPECT_FALSE(twin.IsDirty()) << "the source was clean";

  // A source with unsaved changes is copied as it is in memory.
  unloaded.Set(Counting(3, 50).data(), 3, true);
  CMemRec changed(&other_owner, 9, 0);
  ASSERT_TRUE(changed.CopyFrom(&unloaded, true));
  EXPECT_EQ(std::vector<uint8_t>(changed.Data(), changed.Data() + changed.GetRecLen()),
            Counting(3, 50));
  EXPECT_TRUE(unloaded.IsDirty());
  EXPECT_EQ(unloaded.GetRecLen(), 3u);
}

TEST_F(MemRecTest, DropLocalDataReturnsToTheStoredRecord) {
  CMemRec r(&fx.owner, 2, 0);
  r.Set(Counting(6).data(), 6, true);
  // With true, unsaved bytes are committed before they are dropped, which is why the read at the
  // end finds 1 to 6.
  ASSERT_TRUE(r.DropLocalData(true));
  EXPECT_FALSE(r.IsDirty());
  EXPECT_FALSE(r.IsLoaded());
  r.Set(Counting(6, 100).data(), 6, true);
  // Undo drops the bytes without writing them, so 100 to 105 do not reach the file.
  r.UndoAllChanges();
  EXPECT_EQ(GetAll(r), Counting(6)) << "the next access loads the section again";
}

TEST_F(MemRecTest, WithoutAFamilyFileNothingIsReadOrReported) {
  MessageRecorder messages;
  fx.owner.no_file_ = true;
  CMemRec r(&fx.owner, 2, 0);
  EXPECT_FALSE(r.Load());
  EXPECT_FALSE(r.IsLoadFailed());
  EXPECT_TRUE(messages.messages.empty());
  r.Set(Counting(3).data(), 3, true);
  // The record is dirty and has bytes, but without a family file there is nowhere to write them,
  // so the caller gets false.
  EXPECT_FALSE(r.Commit());
}

}  // namespace
