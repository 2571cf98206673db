#include "foundation/implode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/implode_corpus.h"
#include "testing/storm_oracle.h"

namespace kvw::dcl {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compressed(const Bytes& in) {
  Bytes out(MaxCompressedSize(in.size()));
  const size_t n = Compress(in.data(), in.size(), out.data(), out.size());
  EXPECT_LE(n, out.size());
  out.resize(n);
  return out;
}

struct Expanded {
  int code;
  Bytes bytes;
};

Expanded ExpandAll(const Bytes& stream, size_t cap) {
  Bytes out(cap);
  const ExpandResult r = Expand(stream.data(), stream.size(), out.data(), out.size());
  out.resize(r.written);
  return {r.code, out};
}

Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

TEST(ImplodeTest, ExpandsTheFormatsKnownStream) {
  // "AIAIAIAIAIAIA" in binary mode with a 1,024-byte window.
  const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
  const auto r = ExpandAll(stream, 100);
  EXPECT_EQ(r.code, kOk);
  EXPECT_EQ(r.bytes, Text("AIAIAIAIAIAIA"));
}

TEST(ImplodeTest, CompressorWritesBinaryModeWithTheLargeWindow) {
  EXPECT_EQ(Compressed({}), (Bytes{0x00, 0x06, 0x01, 0xFF}));
  const Bytes s = Compressed(Text("AIAIAIAIAIAIA"));
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], 0x00);
  EXPECT_EQ(s[1], 0x06);
  EXPECT_EQ(ExpandAll(s, 100).bytes, Text("AIAIAIAIAIAIA"));
}

TEST(ImplodeTest, RejectsBadStreams) {
  struct Case {
    const char* what;
    Bytes stream;
    int code;
    size_t written;
  };
  const Case cases[] = {
      {"nothing", {}, kBadData, 0},
      {"four bytes, even the empty stream", {0x00, 0x06, 0x01, 0xFF}, kBadData, 0},
      {"short garbage before the header is read", {0x07, 0x09, 0x00}, kBadData, 0},
      {"window code 7", {0x00, 0x07, 0x00, 0x00, 0x00}, kBadDictSize, 0},
      {"window code 3", {0x00, 0x03, 0x00, 0x00, 0x00}, kBadDictSize, 0},
      {"literal mode 2", {0x02, 0x06, 0x00, 0x00, 0x00}, kBadType, 0},
      {"both bad: the window is checked first", {0x07, 0x09, 0x00, 0x00, 0x00}, kBadDictSize, 0},
      // A copy of 3 from 1 back as the first token.
      {"copy before the start", {0x00, 0x04, 0x1F, 0x02, 0xFE, 0x01}, kBadData, 0},
      // The known stream without its end marker: two literals, then nothing.
      {"cut after two literals", {0x00, 0x04, 0x82, 0x24, 0x25}, kAborted, 2},
      {"cut inside the end marker", {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80}, kAborted, 13},
  };
  for (const Case& c : cases) {
    const auto r = ExpandAll(c.stream, 100);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.bytes.size(), c.written) << c.what;
  }
}

TEST(ImplodeTest, OutputPastCapacityIsDroppedWhileTheStreamIsStillChecked) {
  const Bytes data = testing::CorpusText(5000);
  const Bytes s = Compressed(data);
  for (size_t cap : {size_t{0}, size_t{1}, size_t{700}, size_t{4999}}) {
    const auto r = ExpandAll(s, cap);
    EXPECT_EQ(r.code, kOk) << cap;
    EXPECT_EQ(r.bytes, Bytes(data.begin(), data.begin() + cap)) << cap;
  }
  // A stream cut short still says so when its output no longer fits.
  const Bytes cut(s.begin(), s.end() - 3);
  EXPECT_EQ(ExpandAll(cut, 100).code, kAborted);
}

TEST(ImplodeTest, EveryCutOfAStreamIsReportedWithoutReadingPastIt) {
  const Bytes data = testing::CorpusKeywords(3000);
  const Bytes s = Compressed(data);
  for (size_t n = 5; n < s.size(); ++n) {
    const Bytes cut(s.begin(), s.begin() + n);
    const auto r = ExpandAll(cut, data.size());
    ASSERT_EQ(r.code, kAborted) << n;
    ASSERT_EQ(r.bytes, Bytes(data.begin(), data.begin() + r.bytes.size())) << n;
  }
}

TEST(ImplodeTest, RoundTripsEverySmallSizeAndTheCorpus) {
  const Bytes text = testing::CorpusText(600);
  for (size_t n = 0; n <= text.size(); ++n) {
    const Bytes in(text.begin(), text.begin() + n);
    const auto r = ExpandAll(Compressed(in), n + 1);
    if (n == 0) {
      EXPECT_EQ(r.code, kBadData);  // the 4-byte empty stream, as the reference reports it
    } else {
      ASSERT_EQ(r.code, kOk) << n;
    }
    ASSERT_EQ(r.bytes, in) << n;
  }
  for (const auto& f : testing::ImplodeCorpus()) {
    if (f.bytes.empty()) continue;
    const Bytes s = Compressed(f.bytes);
    const auto r = ExpandAll(s, f.bytes.size());
    EXPECT_EQ(r.code, kOk) << f.name;
    EXPECT_TRUE(r.bytes == f.bytes) << f.name;
  }
}

TEST(ImplodeTest, RoundTripsSourcesSeenAgainPastTheWrapOfSixteenBitPositions) {
  // The match finder keeps positions in 16 bits: a block met again 64K
  // positions later (exactly, and a little more) finds old entries that pose
  // as sources close by, which must never turn into a copy.
  const Bytes block = testing::CorpusRandom(4096, 41);
  Bytes data = block;
  for (size_t at : {size_t{65536}, size_t{2 * 65536 + 100}, size_t{3 * 65536 + 4200}}) {
    data.resize(at, 0);
    data.insert(data.end(), block.begin(), block.end());
  }
  const auto r = ExpandAll(Compressed(data), data.size());
  EXPECT_EQ(r.code, kOk);
  EXPECT_TRUE(r.bytes == data);
}

TEST(ImplodeTest, StaysWithinTheWorstCaseAndCutsAtCapacity) {
  const Bytes data = testing::CorpusRandom(10000);
  const Bytes full = Compressed(data);
  EXPECT_GT(full.size(), data.size());
  EXPECT_LE(full.size(), MaxCompressedSize(data.size()));
  EXPECT_EQ(MaxCompressedSize(0), 4u);
  EXPECT_EQ(MaxCompressedSize(1), 6u);  // header, then 9 + 16 bits in 4 bytes

  Bytes small(500, 0xEE);
  const size_t n = Compress(data.data(), data.size(), small.data(), 400);
  EXPECT_EQ(n, full.size());  // the whole stream's size, although only 400 bytes were written
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + 400, full.begin()));
  EXPECT_EQ(small[400], 0xEE);
}

#if defined(KVW_HAVE_STORM)

// The reference implementation expands what we write, and we expand what it
// writes in every literal mode and window size, byte for byte; our output is
// never larger than its own for binary mode with the large window.
TEST(ImplodeInteropTest, StreamsExpandOnTheOtherSide) {
  size_t ours = 0;
  size_t theirs = 0;
  for (const auto& f : testing::ImplodeCorpus()) {
    const Bytes& in = f.bytes;
    const Bytes s = Compressed(in);
    const auto back = testing::StormExplode(s.data(), s.size(), in.size() + 1);
    if (!in.empty()) {
      EXPECT_EQ(back.code, 0u) << f.name;
    }
    EXPECT_TRUE(back.bytes == in) << f.name;

    for (unsigned type : {0u, 1u}) {
      for (unsigned dsize : {1024u, 2048u, 4096u}) {
        const Bytes ref = testing::StormImplode(in.data(), in.size(), type, dsize);
        const auto r = ExpandAll(ref, in.size() + 1);
        if (!in.empty()) {
          EXPECT_EQ(r.code, kOk) << f.name << " " << type << " " << dsize;
        }
        EXPECT_TRUE(r.bytes == in) << f.name << " " << type << " " << dsize;
        if (type == 0 && dsize == 4096) {
          EXPECT_LE(s.size(), ref.size()) << f.name;
          ours += s.size();
          theirs += ref.size();
        }
      }
    }
  }
  EXPECT_LT(ours, theirs);
  std::printf("corpus compressed: ours %zu bytes, reference %zu bytes\n", ours, theirs);
}

// Records as family files hold them: keyword areas and XML-like text of 300
// bytes to 5 KB, the inputs the benchmark times.
TEST(ImplodeInteropTest, RecordsAreNeverLargerThanTheReferences) {
  for (const size_t size : {300, 1000, 2000, 5000}) {
    for (uint64_t i = 0; i < 32; ++i) {
      const std::pair<const char*, Bytes> inputs[] = {
          {"keywords", testing::CorpusKeywords(size, 1000 + i)},
          {"xml", testing::CorpusXml(size, 2000 + i)}};
      for (const auto& [kind, in] : inputs) {
        const Bytes s = Compressed(in);
        const Bytes ref = testing::StormImplode(in.data(), in.size(), 0, 4096);
        ASSERT_LE(s.size(), ref.size()) << kind << " of " << size << " bytes, seed " << i;
        const auto back = testing::StormExplode(s.data(), s.size(), in.size());
        ASSERT_EQ(back.code, 0u);
        ASSERT_TRUE(back.bytes == in);
      }
    }
  }
}

TEST(ImplodeInteropTest, ResultCodesMatchTheReference) {
  const std::vector<Bytes> inputs = {
      {0x00, 0x06, 0x01, 0xFF},
      {0x07, 0x09, 0x00, 0x00, 0x00},
      {0x00, 0x09, 0x00, 0x00, 0x00},
      {0x02, 0x06, 0x00, 0x00, 0x00},
  };
  for (const Bytes& in : inputs) {
    const auto ref = testing::StormExplode(in.data(), in.size(), 4000);
    EXPECT_EQ(static_cast<unsigned>(ExpandAll(in, 4000).code), ref.code);
  }
  // Every cut of a stream aborts on both sides. The reference stops a few
  // bytes earlier (it reads ahead); we deliver every byte the input holds.
  const Bytes data = testing::CorpusText(2000);
  const Bytes s = Compressed(data);
  for (size_t n = 5; n < s.size(); ++n) {
    const Bytes cut(s.begin(), s.begin() + n);
    const auto ref = testing::StormExplode(cut.data(), cut.size(), 4000);
    const auto r = ExpandAll(cut, 4000);
    ASSERT_EQ(static_cast<unsigned>(r.code), ref.code) << n;
    ASSERT_GE(r.bytes.size(), ref.bytes.size()) << n;
    ASSERT_TRUE(std::equal(ref.bytes.begin(), ref.bytes.end(), r.bytes.begin())) << n;
  }
}

#endif  // KVW_HAVE_STORM

}  // namespace
}  // namespace kvw::dcl
