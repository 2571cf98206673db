/*
 * Checks that a record buffer survives packing and unpacking: a header followed by a payload that
 * is compressed, scrambled on request and covered by a CRC. PlainRecord builds the input, Pack and
 * Unpack wrap the two calls under test, and the tests compare header bytes, payload and error
 * codes. Scrambling goes through the global g_pCEncrypt, so a test that needs a key keeps a
 * ScopedScrambler alive while it packs or unpacks. Unpacking changes its source buffer, which is
 * why several tests work on copies. The last two tests call CompBuff and DecompBuff directly.
 */
#include "foundation/record_pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/encrypt.h"
#include "testing/implode_corpus.h"

namespace kvw {
namespace {

using Bytes = std::vector<uint8_t>;

// Installs a keyed scrambler as g_pCEncrypt for the test's lifetime.
class ScopedScrambler {
 public:
  explicit ScopedScrambler(const Bytes& key) : e_(std::make_unique<Encrypt>()) {
    EXPECT_TRUE(e_->SetKey(key.data(), static_cast<unsigned>(key.size())));
    // The global only borrows the object that e_ owns, so it is valid no longer than this
    // instance.
    g_pCEncrypt = e_.get();
  }
  ScopedScrambler() : e_(std::make_unique<Encrypt>()) { g_pCEncrypt = e_.get(); }  // no key
  // Sets null instead of restoring an earlier pointer, so two instances must not overlap: the end
  // of one would leave the other uninstalled.
  ~ScopedScrambler() { g_pCEncrypt = nullptr; }

 private:
  std::unique_ptr<Encrypt> e_;
};

const Bytes kKey = {0x5A, 0x13, 0xC4, 0x07, 0x99};

// A plain record buffer with recognisable member fields.
Bytes PlainRecord(const Bytes& payload) {
  Bytes b(kRecHeaderSize, 0);
  b[0] = 0x16;  // record id 22
  b[9] = 0xA1;  // bytes 9..11 ride along
  b[10] = 0xB2;
  b[11] = 0xC3;
  b[12] = 0x03;  // plan id 3
  // A payload of 5000 bytes (0x1388) gives b[2] = 0x88, b[3] = 0x13 and b[7] = 0.
  KVW_FLAT_SetDataLenInHeader(b.data(), static_cast<int32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Sizes the output for the worst case, so lack of room cannot make the call fail, then shrinks it
// to the reported length. plain must hold at least a header, or the subtraction wraps around.
Bytes Pack(const Bytes& plain, bool scramble, int* err = nullptr) {
  Bytes out(MaxPackedLen(plain.size() - kRecHeaderSize));
  unsigned len = 0;
  int e = -1;
  EXPECT_TRUE(
      PackRecBuff(plain.data(), out.data(), static_cast<unsigned>(out.size()), &len, scramble, &e));
  if (err != nullptr) *err = e;
  out.resize(len);
  return out;
}

struct Unpacked {
  bool ok;
  int err;
  Bytes bytes;
};

// Takes the source by non-const reference because unpacking clears header bytes in it.
Unpacked Unpack(Bytes& packed, size_t cap) {
  Bytes out(cap);
  // A start value that no test expects: a call that left the length unset would show up as a
  // vector of 12345 bytes.
  unsigned len = 12345;
  int err = -1;
  const bool ok = UnpackRecBuff(packed.data(), static_cast<unsigned>(packed.size()), out.data(),
                                static_cast<unsigned>(cap), &len, &err);
  out.resize(len);
  return {ok, err, out};
}

TEST(RecordHeaderTest, DataLengthIsSplitAcrossOffsetsTwoAndSeven) {
  // The values sit on the byte edges: 0xFFFF fills the two low bytes, 0x10000 is the first to need
  // offset 7, and 0xABCDEF is stored as EF, CD and AB at offsets 2, 3 and 7.
  const int32_t lengths[] = {0, 1, 0xFFFF, 0x10000, 0xABCDEF};
  for (int32_t n : lengths) {
    // The 0xEE filling exposes a setter that touches bytes outside the three length bytes.
    Bytes h(kRecHeaderSize, 0xEE);
    EXPECT_EQ(KVW_FLAT_SetDataLenInHeader(h.data(), n), 1);
    EXPECT_EQ(KVW_FLAT_GetDataLenFromHeader(h.data()), n);
    EXPECT_EQ(h[2], n & 0xFF);
    EXPECT_EQ(h[3], (n >> 8) & 0xFF);
    EXPECT_EQ(h[7], (n >> 16) & 0xFF);
    for (size_t i : {0, 1, 4, 5, 6, 8, 17}) EXPECT_EQ(h[i], 0xEE) << i;
  }
  EXPECT_EQ(KVW_FLAT_GetDataLenFromHeader(nullptr), 0);
}

TEST(RecordPackTest, RoundTripKeepsTheMemberFieldsWithAndWithoutScrambling) {
  const Bytes payload = testing::CorpusKeywords(5000);
  const Bytes plain = PlainRecord(payload);
  // Both rounds ask for scrambling. Without an installed scrambler the request is no error; the
  // payload is stored unscrambled and the marker stays 0.
  for (bool withKey : {false, true}) {
    std::unique_ptr<ScopedScrambler> s;
    if (withKey) s = std::make_unique<ScopedScrambler>(kKey);
    int err = -1;
    Bytes packed = Pack(plain, /*scramble=*/true, &err);
    EXPECT_EQ(err, 0);
    RecBuffHdr_t h;
    std::memcpy(&h, packed.data(), sizeof h);
    // Fields of the packed header are read by value (+x), never by reference.
    EXPECT_EQ(+h.recId, 22);
    EXPECT_EQ(+h.planId, 3);
    EXPECT_EQ(+h.reserved[0], 0xA1);
    EXPECT_EQ(+h.reserved[2], 0xC3);
    EXPECT_EQ(+h.compressed, 1);
    EXPECT_EQ(+h.scramble, withKey ? 0x11 : 0x00);
    // The CRC covers the plain payload, not the stream, so it can be checked only after
    // descrambling and expanding.
    EXPECT_EQ(+h.crc, Crc32(payload.data(), payload.size()));
    EXPECT_EQ(packed.size(), kRecHeaderSize + h.compLen);
    EXPECT_LT(packed.size(), plain.size());

    // Unpack clears bytes of packed, so the header comparison below needs the copy h taken before
    // this call.
    const Unpacked u = Unpack(packed, plain.size() + 100);
    EXPECT_TRUE(u.ok);
    EXPECT_EQ(u.err, 0);  // also when nothing had to be descrambled
    ASSERT_EQ(u.bytes.size(), plain.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), u.bytes.begin() + kRecHeaderSize));
    // The header comes back as it was packed.
    EXPECT_EQ(0, std::memcmp(u.bytes.data(), &h, sizeof h));
  }
}

TEST(RecordPackTest, PackingWithoutAScramblerClearsAStaleMarker) {
  Bytes plain = PlainRecord(testing::CorpusText(400));
  plain[8] = 0x11;  // left by the record's earlier life as a scrambled buffer
  Bytes packed = Pack(plain, /*scramble=*/true);
  // Were the old 0x11 carried over, the keyed reader below would descramble a stream that was
  // never scrambled.
  EXPECT_EQ(packed[8], 0);
  ScopedScrambler s(kKey);  // a later reader with a key must not descramble it
  EXPECT_TRUE(Unpack(packed, 1000).ok);
}

TEST(RecordPackTest, UnpackingTheSameSourceTwiceGivesTheSameResult) {
  ScopedScrambler s(kKey);
  const Bytes plain = PlainRecord(testing::CorpusRandom(3000));  // stream longer than the data
  Bytes packed = Pack(plain, true);
  const Unpacked first = Unpack(packed, 4000);
  EXPECT_EQ(packed[6], 0);  // compressed flag and scramble byte are cleared in the source
  EXPECT_EQ(packed[8], 0);
  // The source now has neither flag nor marker set, yet the second call must still deliver the
  // plain payload.
  const Unpacked second = Unpack(packed, 4000);
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.err, 0);
  EXPECT_EQ(Bytes(second.bytes.begin() + kRecHeaderSize, second.bytes.end()),
            Bytes(plain.begin() + kRecHeaderSize, plain.end()));
  EXPECT_EQ(first.bytes.size(), second.bytes.size());
}

TEST(RecordPackTest, EmptyRecord) {
  const Bytes plain = PlainRecord({});
  Bytes packed = Pack(plain, false);
  // Even no payload produces a stream, so the packed form is longer than the plain one; unpacking
  // leaves just the header.
  EXPECT_EQ(packed.size(), kRecHeaderSize + 4);  // the 4-byte empty stream
  const Unpacked u = Unpack(packed, 100);
  EXPECT_TRUE(u.ok);  // although the expander reports bad data for it
  EXPECT_EQ(u.err, 0);
  EXPECT_EQ(u.bytes.size(), kRecHeaderSize);
}

// A shortened stream is accepted when enough of it expands. 400 / 0.45 is about 889 payload bytes
// and 60 / 0.45 about 133, which puts the two cases on either side of 300.
TEST(RecordPackTest, StreamCutShort) {
  const Bytes payload = testing::CorpusText(4000);
  Bytes packed = Pack(PlainRecord(payload), false);
  struct Case {
    size_t keep;  // packed bytes kept
    bool ok;
    int err;
  };
  // About 1 payload byte per 0.45 stream bytes: 400 stream bytes give more
  // than 300 payload bytes, 60 give fewer.
  const Case cases[] = {{kRecHeaderSize + 400, true, 0}, {kRecHeaderSize + 60, false, 4}};
  for (const Case& c : cases) {
    Bytes cut(packed.begin(), packed.begin() + c.keep);
    const size_t cap = 5000;
    // The filling proves that the zero at out[len] was written by the call and was not there
    // before.
    Bytes out(cap, 0xEE);
    unsigned len = 0;
    int err = -1;
    const bool ok = UnpackRecBuff(cut.data(), static_cast<unsigned>(cut.size()), out.data(),
                                  static_cast<unsigned>(cap), &len, &err);
    EXPECT_EQ(ok, c.ok) << c.keep;
    EXPECT_EQ(err, c.err) << c.keep;
    if (c.ok) {
      ASSERT_GT(len, kRecHeaderSize + 300u);
      EXPECT_EQ(out[len], 0);  // zero-terminated
      EXPECT_TRUE(std::equal(out.begin() + kRecHeaderSize, out.begin() + len, payload.begin()));
    } else {
      EXPECT_EQ(len, 0u);
    }
  }
}

TEST(RecordPackTest, DamageIsReported) {
  ScopedScrambler s(kKey);
  const Bytes plain = PlainRecord(testing::CorpusText(2000));
  const Bytes good = Pack(plain, true);

  Bytes crc = good;
  // Damages the stored checksum while the payload stays right, so just the final comparison can
  // fail.
  crc[14] ^= 1;
  EXPECT_EQ(Unpack(crc, 3000).err, kPackBadCrc);

  Bytes small = good;  // the destination cuts the payload, the CRC shows it
  // The capacity counts the header too. The cut record is still delivered, with its length of
  // 1000, although the call returns false.
  const Unpacked u = Unpack(small, 1000);
  EXPECT_FALSE(u.ok);
  EXPECT_EQ(u.err, kPackBadCrc);
  EXPECT_EQ(u.bytes.size(), 1000u);

  Bytes header = good;
  header[kRecHeaderSize + 1] ^= 0x40;  // the stream's window byte (descrambled: 6 -> other)
  EXPECT_EQ(Unpack(header, 3000).err, 1);

  // 17 bytes are too few for a header, whether in the source or, below, in the destination.
  Bytes tooShort(good.begin(), good.begin() + 17);
  EXPECT_EQ(Unpack(tooShort, 3000).err, kPackNoBuffer);
  Bytes any = good;
  EXPECT_EQ(Unpack(any, 17).err, kPackNoBuffer);
  unsigned len = 1;
  int err = -1;
  EXPECT_FALSE(
      UnpackRecBuff(any.data(), static_cast<unsigned>(any.size()), nullptr, 100, &len, &err));
  EXPECT_EQ(err, kPackNoBuffer);
  EXPECT_EQ(len, 0u);
}

TEST(RecordPackTest, DescramblingFailureKeepsTheMarker) {
  Bytes packed;
  {
    // The inner block ends the keyed scope before the keyless one starts; its destructor clears
    // the global and would otherwise uninstall the keyless object.
    ScopedScrambler s(kKey);
    packed = Pack(PlainRecord(testing::CorpusText(500)), true);
  }
  ScopedScrambler keyless;
  const Unpacked u = Unpack(packed, 1000);
  EXPECT_FALSE(u.ok);
  EXPECT_EQ(u.err, kScrambleKeyCheck);
  EXPECT_EQ(packed[8], 0x11);  // still scrambled, so still marked
}

TEST(RecordPackTest, ModeOneAndPlainPayloadsAreRead) {
  ScopedScrambler s(kKey);
  const Bytes payload = testing::CorpusText(700);
  const Bytes plain = PlainRecord(payload);

  // Mode 1, as older writers stored it: only the first key-length bytes change.
  Bytes packed = Pack(plain, false);
  Encrypt e;
  ASSERT_TRUE(e.SetKey(kKey.data(), static_cast<unsigned>(kKey.size())));
  ASSERT_EQ(e.Apply(packed.data() + kRecHeaderSize,
                    static_cast<unsigned>(packed.size() - kRecHeaderSize), 1),
            0);
  // 0x09 goes with mode 1, as 0x11 goes with mode 2 further down.
  packed[8] = 0x09;
  Unpacked u = Unpack(packed, 1000);
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(Bytes(u.bytes.begin() + kRecHeaderSize, u.bytes.end()), payload);

  // A payload stored plain and scrambled (compressed flag 0) is copied.
  Bytes stored = plain;
  RecBuffHdr_t h;
  std::memcpy(&h, stored.data(), sizeof h);
  h.crc = Crc32(payload.data(), payload.size());
  h.scramble = 0x11;
  std::memcpy(stored.data(), &h, sizeof h);
  ASSERT_EQ(e.Apply(stored.data() + kRecHeaderSize, static_cast<unsigned>(payload.size()), 2), 0);
  u = Unpack(stored, 1000);
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.err, 0);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), u.bytes.begin() + kRecHeaderSize));
}

TEST(RecordPackTest, PackRefusesWhatCouldNotBeUnpacked) {
  struct Case {
    const char* what;
    Bytes payload;
    size_t cap;
    int err;
  };
  // Random bytes do not shrink, so 1000 of them overrun 600. In the last case 90000 bytes are room
  // enough, which leaves the 16-bit length field as the limit.
  const Case cases[] = {
      {"destination smaller than the stream", testing::CorpusRandom(1000), 600, kPackNoRoom},
      {"destination smaller than a header", testing::CorpusText(10), 17, kPackNoRoom},
      {"stream over 65,535 bytes", testing::CorpusRandom(70000), 90000, kPackTooLong},
  };
  for (const Case& c : cases) {
    const Bytes plain = PlainRecord(c.payload);
    Bytes out(c.cap);
    unsigned len = 777;
    int err = -1;
    EXPECT_FALSE(
        PackRecBuff(plain.data(), out.data(), static_cast<unsigned>(c.cap), &len, false, &err))
        << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
  // The largest payload that always fits its 16-bit field, even as random bytes.
  const Bytes fits = PlainRecord(testing::CorpusRandom(58249));
  ASSERT_LE(MaxCompressedLen(58249), 0xFFFFu);
  EXPECT_FALSE(Pack(fits, false).empty());

  unsigned len = 0;
  int err = -1;
  // A missing destination is refused with error 0, so a caller must look at the return value and
  // not just at the code.
  EXPECT_FALSE(PackRecBuff(fits.data(), nullptr, 100, &len, false, &err));
  EXPECT_EQ(err, 0);
}

TEST(CompBuffTest, CutsAtCapacityAndChecksArguments) {
  const Bytes data = testing::CorpusRandom(1000);
  Bytes out(2000);
  unsigned len = 0;
  EXPECT_EQ(CompBuff(data.data(), 1000, out.data(), 2000, &len), 1);
  const unsigned full = len;
  EXPECT_GT(full, 1000u);
  // The return value is 1 for the cut stream too; a full destination is the one hint that
  // something may be missing.
  EXPECT_EQ(CompBuff(data.data(), 1000, out.data(), 300, &len), 1);
  EXPECT_EQ(len, 300u);  // cut without an error

  EXPECT_EQ(CompBuff(data.data(), 0, out.data(), 2000, &len), 1);
  EXPECT_EQ(len, 4u);
  // Refused arguments leave the length as it was, unlike UnpackRecBuff, which sets it to 0.
  len = 55;
  EXPECT_EQ(CompBuff(nullptr, 10, out.data(), 2000, &len), 0);
  EXPECT_EQ(CompBuff(data.data(), 10, nullptr, 2000, &len), 0);
  EXPECT_EQ(len, 55u);
}

TEST(DecompBuffTest, ReportsTheExpandersCode) {
  const Bytes known = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
  Bytes out(20);
  unsigned len = 0;
  int err = -1;
  EXPECT_TRUE(DecompBuff(known.data(), 8, out.data(), 20, &len, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(len, 13u);
  // Five of the eight bytes expand to 2 bytes before the input runs out; that partial length is
  // reported along with the error.
  EXPECT_FALSE(DecompBuff(known.data(), 5, out.data(), 20, &len, &err));
  EXPECT_EQ(err, 4);
  EXPECT_EQ(len, 2u);
  EXPECT_FALSE(DecompBuff(nullptr, 5, out.data(), 20, &len, &err));
  EXPECT_EQ(err, 9);
  EXPECT_FALSE(DecompBuff(known.data(), 8, nullptr, 20, &len, nullptr));
}

}  // namespace
}  // namespace kvw
