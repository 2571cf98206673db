#include "foundation/implode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kvw::dcl {
namespace {

static_assert(std::endian::native == std::endian::little, "bit I/O below loads words LE");

// ---------------------------------------------------------------------------
// The format's fixed codes.

constexpr int kLenSymbols = 16;
constexpr int kDistSymbols = 64;
constexpr unsigned kMinCopy = 2;
constexpr unsigned kMaxCopy = 518;
constexpr unsigned kEndLength = 519;  // length of the end marker
constexpr unsigned kWindow = 4096;    // the window the compressor writes
constexpr unsigned kWindowBits = 6;   // header byte 1 for it
constexpr unsigned kMaxShortDist = 256;

constexpr std::array<uint16_t, kLenSymbols> kLenBase = {3,  2,  4,  5,  6,  7,  8,   9,
                                                        10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::array<uint8_t, kLenSymbols> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, kLenSymbols> kLenCodeLen = {2, 3, 3, 3, 4, 4, 4, 5,
                                                          5, 5, 5, 6, 6, 6, 7, 7};

constexpr std::array<uint8_t, kDistSymbols> MakeDistCodeLen() {
  std::array<uint8_t, kDistSymbols> l{};
  for (int t = 0; t < kDistSymbols; ++t) {
    l[t] = t == 0 ? 2 : t <= 2 ? 4 : t <= 6 ? 5 : t <= 21 ? 6 : t <= 47 ? 7 : 8;
  }
  return l;
}
constexpr std::array<uint8_t, kDistSymbols> kDistCodeLen = MakeDistCodeLen();

// Literal code of mode 1, sixteen symbols a row.
constexpr std::array<uint8_t, 256> kLitCodeLen = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12,  // 0x00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  // 0x10
    4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,   // 0x20
    7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11,  // 0x30
    12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,   // 0x40
    7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,   // 0x50
    12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,   // 0x60
    6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12,  // 0x70
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x80
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x90
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xA0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xB0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xC0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xD0
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // 0xE0
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xF0
};
constexpr unsigned kMaxLitCodeLen = 13;

// Canonical codes, turned into the bit pattern the stream carries: a code is
// sent most significant bit first and complemented, while the stream is read
// from the least significant bit of each byte, so the pattern (as a value read
// LSB first) is the complemented code reversed.
template <size_t N>
constexpr std::array<uint16_t, N> StreamPatterns(const std::array<uint8_t, N>& lens) {
  std::array<uint16_t, N> pat{};
  unsigned code = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    for (size_t s = 0; s < N; ++s) {
      if (lens[s] != len) continue;
      unsigned p = 0;
      for (unsigned j = 0; j < len; ++j) p |= (((code >> (len - 1 - j)) & 1u) ^ 1u) << j;
      pat[s] = static_cast<uint16_t>(p);
      ++code;
    }
    code <<= 1;
  }
  return pat;
}

constexpr auto kLenPattern = StreamPatterns(kLenCodeLen);
constexpr auto kDistPattern = StreamPatterns(kDistCodeLen);
constexpr auto kLitPattern = StreamPatterns(kLitCodeLen);

// Decoding tables indexed by the next bits of the stream (LSB first). An entry
// holds symbol << 4 | code length; length 0 marks a pattern that is no code.
template <size_t Bits, size_t N>
constexpr std::array<uint16_t, (1u << Bits)> DecodeTable(const std::array<uint8_t, N>& lens,
                                                         const std::array<uint16_t, N>& pat) {
  std::array<uint16_t, (1u << Bits)> t{};
  for (size_t s = 0; s < N; ++s) {
    for (size_t hi = 0; hi < (1u << (Bits - lens[s])); ++hi) {
      t[pat[s] | (hi << lens[s])] = static_cast<uint16_t>(s << 4 | lens[s]);
    }
  }
  return t;
}

constexpr auto kLenDecode = DecodeTable<7>(kLenCodeLen, kLenPattern);

// A copy's length in one lookup, by the 7 bits after its flag: the base
// length, the bits up to the extra bits (flag and code), and the number of
// extra bits. The length code is complete, so every pattern is a code.
constexpr std::array<uint32_t, 128> MakeLenInfo() {
  std::array<uint32_t, 128> t{};
  for (unsigned i = 0; i < 128; ++i) {
    const unsigned sym = kLenDecode[i] >> 4;
    const unsigned skip = 1 + (kLenDecode[i] & 15);
    t[i] = kLenBase[sym] | skip << 16 | uint32_t{kLenExtra[sym]} << 24;
  }
  return t;
}
constexpr auto kLenInfo = MakeLenInfo();
constexpr auto kDistDecode = DecodeTable<8>(kDistCodeLen, kDistPattern);
constexpr auto kLitDecode = DecodeTable<kMaxLitCodeLen>(kLitCodeLen, kLitPattern);

// Encoding side: a token as its stream bits and their count.
struct Bits {
  uint32_t value;
  uint32_t count;
};

constexpr int LenSymbol(unsigned len) {
  int s = 0;
  for (int i = 0; i < kLenSymbols; ++i) {
    if (kLenBase[i] <= len && len < kLenBase[i] + (1u << kLenExtra[i])) s = i;
  }
  return s;
}

// Flag bit, length code and extra bits of a copy of each length (519 = end marker).
constexpr std::array<Bits, kEndLength + 1> MakeLenTokens() {
  std::array<Bits, kEndLength + 1> t{};
  for (unsigned len = kMinCopy; len <= kEndLength; ++len) {
    const int s = LenSymbol(len);
    const unsigned extra = len - kLenBase[s];
    t[len].value = 1u | (uint32_t{kLenPattern[s]} << 1) | (extra << (1 + kLenCodeLen[s]));
    t[len].count = 1u + kLenCodeLen[s] + kLenExtra[s];
  }
  return t;
}

// Distance code and low bits of each distance 1..window, for copies of `lowBits` low bits.
template <size_t N>
constexpr std::array<Bits, N + 1> MakeDistTokens(unsigned lowBits) {
  std::array<Bits, N + 1> t{};
  for (unsigned d = 1; d <= N; ++d) {
    const unsigned sym = (d - 1) >> lowBits;
    const unsigned low = (d - 1) & ((1u << lowBits) - 1);
    t[d].value = kDistPattern[sym] | (low << kDistCodeLen[sym]);
    t[d].count = kDistCodeLen[sym] + lowBits;
  }
  return t;
}

constexpr auto kLenTokens = MakeLenTokens();
constexpr auto kDistTokens = MakeDistTokens<kWindow>(kWindowBits);
constexpr auto kShortDistTokens = MakeDistTokens<kMaxShortDist>(2);
constexpr uint32_t kLiteralCost = 9;

// A whole copy token in one piece: at most 16 bits of length and 14 of
// distance, which one write takes.
inline Bits CopyBits(unsigned len, unsigned dist) {
  const Bits l = kLenTokens[len];
  const Bits d = len == 2 ? kShortDistTokens[dist] : kDistTokens[dist];
  return {l.value | d.value << l.count, l.count + d.count};
}

// ---------------------------------------------------------------------------
// Compressor.

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Length of the common prefix of a and b, at most limit bytes (both readable).
inline unsigned MatchLength(const uint8_t* a, const uint8_t* b, unsigned limit) {
  unsigned len = 0;
  while (len + 8 <= limit) {
    const uint64_t x = Load64(a + len) ^ Load64(b + len);
    if (x != 0) return len + (static_cast<unsigned>(std::countr_zero(x)) >> 3);
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void Put(Bits b) {
    acc_ |= uint64_t{b.value} << count_;
    count_ += b.count;
    if (count_ >= 32) {
      const auto w = static_cast<uint32_t>(acc_);
      std::memcpy(out_, &w, 4);
      out_ += 4;
      acc_ >>= 32;
      count_ -= 32;
    }
  }
  // Writes the last partial byte; returns the end of the output.
  uint8_t* Finish() {
    while (count_ > 0) {
      *out_++ = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      count_ = count_ > 8 ? count_ - 8 : 0;
    }
    return out_;
  }

 private:
  uint8_t* out_;
  uint64_t acc_ = 0;
  uint32_t count_ = 0;
};

// Longest run of positions one optimal-parse pass prices before it emits.
constexpr unsigned kSegment = 4096;
// A copy this long is taken at once: the parse gains next to nothing by
// weighing alternatives to it.
constexpr unsigned kNiceLength = 128;
// After a copy this long the positions it covers are not searched: a path
// that leaves it early rarely pays, and searching is most of the cost. The
// second and the last position are: a nearer source often starts at the
// second (a run after its first byte), and a longer copy at the last (the
// next line of a text that is much like the one before).
constexpr unsigned kSkipLength = 6;
// Candidates examined per position on the chain of 4-byte prefixes, and the
// length from which a quarter of them is enough.
constexpr unsigned kMaxChain = 16;
constexpr unsigned kGoodLength = 32;
// Candidates examined per position for the nearest copy of 2 and of 3 (the
// buckets are shared by several prefixes).
constexpr unsigned kMaxPairChain = 8;
constexpr unsigned kMaxTripleChain = 4;
// Earlier runs looked at from a run: for copies that go on past it, and
// where it starts, for copies of it.
constexpr unsigned kMaxRunSteps = 32;
constexpr unsigned kMaxRunStarts = 4;
// Most copies one search collects: a pair, the nearest 3-byte source, and one
// a step of the longer of the two walks (the run itself besides in a run).
constexpr unsigned kMaxMatches = 3 + std::max(kMaxChain, kMaxRunSteps + kMaxRunStarts + 1);
// Table sizes for large inputs: few 3- and 4-byte prefixes share a bucket, so
// chains hold few strangers; pairs are only followed 256 bytes back, where a
// small table keeps its accesses in the first-level cache.
constexpr unsigned kTableBits = 15;
constexpr unsigned kPairTableBits = 12;
// Positions at the end of a run of one byte that enter the tables.
constexpr size_t kRunKept = 4;
// A copy from this close by is a run; only its last positions enter the tables.
constexpr uint32_t kRunDistance = 16;
constexpr size_t kInsertTail = 64;

struct Match {
  uint32_t len;
  uint32_t dist;
};

// The table and parse loops run in one function: apart, every store into a
// match list could alias the compressor's members, which then are read again
// from memory after each one.
#if defined(__GNUC__)
#define KVW_HOT_INLINE inline __attribute__((always_inline))
#else
#define KVW_HOT_INLINE inline
#endif

inline uint32_t HashBits(uint32_t v, unsigned bits) { return (v * 2654435761u) >> (32 - bits); }
// The same with the shift for a table of 32 - shift bits worked out beforehand.
inline uint32_t Hash(uint32_t v, unsigned shift) { return (v * 2654435761u) >> shift; }

// A priced position of the parse in one word, so that offering a cheaper way
// to reach it is a single minimum: bits to get there (high half), then the
// length of the last step (1 for a literal) and its distance (a literal's byte).
using Node = uint64_t;
constexpr Node kUnreached = UINT64_MAX;
constexpr Node MakeNode(uint32_t price, uint32_t len, uint32_t dist) {
  return uint64_t{price} << 32 | len << 16 | dist;
}
constexpr uint32_t NodePrice(Node n) { return static_cast<uint32_t>(n >> 32); }
constexpr uint32_t NodeLen(Node n) { return static_cast<uint32_t>(n >> 16) & 0xFFFF; }
constexpr uint32_t NodeDist(Node n) { return static_cast<uint32_t>(n) & 0xFFFF; }

// Marks nodes [from, to] unreached, and up to three past them, four at a time:
// a parse opens a few nodes at a time, for which the string instruction or
// memset call a compiler makes of a plain loop costs more than the stores.
constexpr unsigned kNodeSlack = 3;
inline void MarkUnreached(Node* node, unsigned from, unsigned to) {
  for (unsigned i = from; i <= to; i += 4) {
    node[i] = kUnreached;
    node[i + 1] = kUnreached;
    node[i + 2] = kUnreached;
    node[i + 3] = kUnreached;
  }
}

// Bits and length of a copy of each length, in node form (distance added later).
constexpr std::array<Node, kEndLength + 1> MakeLenNodes() {
  std::array<Node, kEndLength + 1> t{};
  for (unsigned len = kMinCopy; len <= kEndLength; ++len)
    t[len] = MakeNode(kLenTokens[len].count, len, 0);
  return t;
}
constexpr auto kLenNodes = MakeLenNodes();

// Finds copies with three hash chains (the nearest byte pair within 256 bytes,
// the nearest 3-byte prefix, and 4-byte prefixes through the window) and parses
// with an optimal parse over the fixed code lengths: every position is priced
// by the cheapest way, in bits, to reach it.
class Compressor {
 public:
  Compressor(const uint8_t* src, size_t n) : src_(src), n_(n) {}
  ~Compressor() { std::free(mem_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool Allocate();
  // Writes the whole stream to out (room for MaxCompressedSize(n)); returns its size.
  size_t Run(uint8_t* out);

 private:
  // Distances back to the previous position of each chain (0: none).
  struct Heads {
    uint32_t pair = 0;
    uint32_t triple = 0;
    uint32_t quad = 0;
  };
  // Enters p into the tables and returns the distances to the previous heads
  // of its chains. Heads hold positions and links distances, both in 16 bits,
  // which halves the tables; an entry older than 64K positions can then pose
  // as a near one, which costs a comparison but never a wrong copy, because
  // every source is compared with the bytes at p before it is used.
  Heads Insert(size_t p);
  // Enters positions [from, to) without searching from them.
  void InsertRange(size_t from, size_t to);
  // Collects the copies available at p from the heads its insertion returned.
  unsigned Search(size_t p, const Heads& h, Match* out);
  // The rest of Search for a position where a run of one byte (4 or more) starts.
  unsigned SearchRun(size_t p, Match* out, unsigned count, unsigned best, unsigned limit,
                     uint32_t back);
  // Enters the run of src_[p] that covers [p, end) unless it is the latest of
  // its byte; returns its number.
  uint32_t NoteRun(size_t p, size_t end);
  // Notes the run that starts at p, if one of 4 bytes or more does (v: the
  // 4 bytes at p).
  void NoteRunStart(size_t p, uint32_t v) {
    if (IsRun(v) && (p == 0 || src_[p - 1] != src_[p])) NoteRun(p, RunEnd(p));
  }
  static bool IsRun(uint32_t v) { return v == (v & 0xFF) * 0x01010101u; }
  // End of the run of src_[p] that p starts, looked at up to a copy's length.
  size_t RunEnd(size_t p) const {
    const auto limit = static_cast<unsigned>(std::min<size_t>(kMaxCopy, n_ - p));
    return p + 1 + MatchLength(src_ + p + 1, src_ + p, limit - 1);
  }
  void Relax(unsigned j, uint32_t base, const Match* m, unsigned count);
  void EmitPath(unsigned end, BitWriter& out);

  static constexpr uint32_t kPairMask = 2 * kMaxShortDist - 1;

  const uint8_t* src_;
  size_t n_;
  void* mem_ = nullptr;
  unsigned pairBits_ = 0;
  unsigned bits_ = 0;  // of the 3- and 4-byte tables
  unsigned pairShift_ = 0;  // 32 - pairBits_
  unsigned shift_ = 0;      // 32 - bits_
  uint32_t quadMask_ = 0;
  uint16_t* pairHead_ = nullptr;
  uint16_t* tripleHead_ = nullptr;
  uint16_t* quadHead_ = nullptr;
  uint16_t* pairPrev_ = nullptr;
  uint16_t* triplePrev_ = nullptr;
  uint16_t* quadPrev_ = nullptr;
  // Parse state of one segment, indexed by offset from its start.
  Node* node_ = nullptr;
  Match* path_ = nullptr;

  // Runs of one byte, 4 bytes or longer: the latest kRuns of them, numbered
  // in the order they were entered and linked to the one before of the same
  // byte, and to the one before of the same byte followed by the same byte.
  // An entry says that src_[end - len .. end) holds that byte only (end is
  // where the run ends, or a copy's length past where it was met).
  struct RunEntry {
    size_t end;
    uint32_t len;       // at most a copy's length: no copy needs more of a run
    uint32_t prev;      // number of the run before, kNoRun for none
    uint32_t prevNext;  // of the run before in the same list of runHeadNext_
    uint8_t byte;
    uint16_t next;  // the byte after the run, kNoByte at the end of the input
  };
  static constexpr uint32_t kNoRun = UINT32_MAX;
  static constexpr uint16_t kNoByte = 0x100;
  // A window holds at most 1,024 runs of 4 bytes.
  static constexpr uint32_t kRuns = kWindow / 4;
  static constexpr unsigned kRunNextBits = 9;
  static unsigned RunNextKey(uint8_t byte, unsigned next) {
    return HashBits(byte | next << 8, kRunNextBits);
  }
  RunEntry runs_[kRuns];
  uint32_t runHead_[256];
  uint32_t runHeadNext_[1u << kRunNextBits];
  uint32_t runCount_ = 0;
};

bool Compressor::Allocate() {
  std::fill(std::begin(runHead_), std::end(runHead_), kNoRun);
  std::fill(std::begin(runHeadNext_), std::end(runHeadNext_), kNoRun);
  // Tables grow with the input, so that a small record does not pay for
  // clearing large ones; the 3- and 4-byte ones get some four buckets a
  // position, which keeps strangers off the chains for little clearing.
  const auto width = static_cast<unsigned>(std::bit_width(n_ | 1));
  bits_ = std::clamp(width + 2, 8u, kTableBits);
  pairBits_ = std::clamp(width, 8u, kPairTableBits);
  shift_ = 32 - bits_;
  pairShift_ = 32 - pairBits_;
  const size_t heads = (size_t{2} << bits_) + (size_t{1} << pairBits_);
  const size_t links = std::min<size_t>(kWindow, std::bit_ceil(std::max<size_t>(n_, 1)));
  quadMask_ = static_cast<uint32_t>(links - 1);
  const size_t seg = std::min<size_t>(kSegment, n_) + kEndLength + 1 + kNodeSlack;
  const size_t words = heads + (kPairMask + 1) + 2 * links;
  mem_ = std::malloc(seg * sizeof(Node) + seg * sizeof(Match) + words * 2);
  if (mem_ == nullptr) return false;
  node_ = static_cast<Node*>(mem_);
  path_ = reinterpret_cast<Match*>(node_ + seg);
  auto* w = reinterpret_cast<uint16_t*>(path_ + seg);
  // An empty head reads as position 0x8080, beyond the window from every
  // position before 0x8080; an empty link as a distance beyond the window.
  std::memset(w, 0x80, heads * 2);
  std::memset(w + heads, 0xFF, (words - heads) * 2);
  pairHead_ = w;
  tripleHead_ = w + (size_t{1} << pairBits_);
  quadHead_ = tripleHead_ + (size_t{1} << bits_);
  pairPrev_ = w + heads;
  triplePrev_ = pairPrev_ + kPairMask + 1;
  quadPrev_ = triplePrev_ + links;
  return true;
}

// Replaces the head of a chain by p and links p to the old head.
KVW_HOT_INLINE uint16_t Link(uint16_t* head, uint16_t* link, uint16_t self) {
  const auto d = static_cast<uint16_t>(self - *head);
  *link = d;
  *head = self;
  return d;
}

KVW_HOT_INLINE Compressor::Heads Compressor::Insert(size_t p) {
  Heads old;
  const auto self = static_cast<uint16_t>(p);
  const size_t left = n_ - p;
  const uint8_t* s = src_ + p;
  if (left >= 4) [[likely]] {
    const uint32_t v = Load32(s);
    old.pair = Link(pairHead_ + Hash(v & 0xFFFF, pairShift_), pairPrev_ + (p & kPairMask), self);
    old.triple =
        Link(tripleHead_ + Hash(v & 0xFFFFFF, shift_), triplePrev_ + (p & quadMask_), self);
    old.quad = Link(quadHead_ + Hash(v, shift_), quadPrev_ + (p & quadMask_), self);
    NoteRunStart(p, v);
    return old;
  }
  if (left < 2) return old;
  old.pair = Link(pairHead_ + Hash(s[0] | uint32_t{s[1]} << 8, pairShift_),
                  pairPrev_ + (p & kPairMask), self);
  if (left < 3) return old;
  const uint32_t v = s[0] | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16;
  old.triple = Link(tripleHead_ + Hash(v, shift_), triplePrev_ + (p & quadMask_), self);
  return old;
}

void Compressor::InsertRange(size_t from, size_t to) {
  // Locals: a store into a table could otherwise alias the masks and widths,
  // which would then be read again after each one.
  const uint8_t* const src = src_;
  uint16_t* const pairHead = pairHead_;
  uint16_t* const tripleHead = tripleHead_;
  uint16_t* const quadHead = quadHead_;
  uint16_t* const pairPrev = pairPrev_;
  uint16_t* const triplePrev = triplePrev_;
  uint16_t* const quadPrev = quadPrev_;
  const unsigned pairBits = pairBits_;
  const unsigned bits = bits_;
  const uint32_t mask = quadMask_;
  const size_t whole = std::min(to, n_ >= 4 ? n_ - 3 : 0);
  // No position in [from, to) is searched, and pairs are followed only 256
  // bytes back: the pair table needs just the last 256 of them.
  const size_t pairsFrom = std::max(from, to > kMaxShortDist ? to - kMaxShortDist : 0);
  // Of a run only the start and the last positions go in: copies from inside
  // a run are found from the run's entry, and the nearest pair or triple of
  // its byte is at its end.
  const auto next = [this, from, to](size_t q, uint32_t v) {
    // Once per run: where it starts, or where the range starts inside it.
    if (!IsRun(v) || (q != from && src_[q - 1] == src_[q])) return q + 1;
    const size_t end = RunEnd(q);
    NoteRun(q, end);
    const size_t last = std::min(end, to);
    return last > q + kRunKept + 4 ? last - kRunKept : q + 1;
  };
  size_t q = from;
  for (const size_t e = std::min(whole, pairsFrom); q < e;) {
    const uint32_t v = Load32(src + q);
    const auto self = static_cast<uint16_t>(q);
    Link(tripleHead + HashBits(v & 0xFFFFFF, bits), triplePrev + (q & mask), self);
    Link(quadHead + HashBits(v, bits), quadPrev + (q & mask), self);
    q = next(q, v);
  }
  while (q < whole) {
    const uint32_t v = Load32(src + q);
    const auto self = static_cast<uint16_t>(q);
    Link(pairHead + HashBits(v & 0xFFFF, pairBits), pairPrev + (q & kPairMask), self);
    Link(tripleHead + HashBits(v & 0xFFFFFF, bits), triplePrev + (q & mask), self);
    Link(quadHead + HashBits(v, bits), quadPrev + (q & mask), self);
    q = next(q, v);
  }
  for (; q < to; ++q) Insert(q);
}

// Collects the copies available at p, shortest first, each longer and farther
// than the one before: for every length the nearest source found, whose
// distance code is the cheapest. Stops at a copy of kNiceLength or more.
KVW_HOT_INLINE unsigned Compressor::Search(size_t p, const Heads& h, Match* out) {
  const size_t left = n_ - p;
  if (left < kMinCopy) return 0;
  const auto limit = static_cast<unsigned>(std::min<size_t>(kMaxCopy, left));
  const uint8_t* cur = src_ + p;
  unsigned count = 0;
  unsigned best = 2;

  // A distance d is usable when 1 <= d <= back (d - 1 < back, unsigned).
  const auto back = static_cast<uint32_t>(std::min<size_t>(p, kWindow));
  const uint32_t shortBack = std::min<uint32_t>(back, kMaxShortDist);

  uint32_t dist = h.pair;
  for (unsigned steps = 0; dist - 1 < shortBack && steps < kMaxPairChain; ++steps) {
    const uint8_t* m = cur - dist;
    if (m[0] == cur[0] && m[1] == cur[1]) {
      out[count++] = {2, dist};
      break;
    }
    dist += pairPrev_[(p - dist) & kPairMask];
  }
  if (limit < 3) return count;

  dist = h.triple;
  for (unsigned steps = 0; dist - 1 < back && steps < kMaxTripleChain; ++steps) {
    const uint8_t* m = cur - dist;
    if (m[0] == cur[0] && m[1] == cur[1] && m[2] == cur[2]) {
      const unsigned len = MatchLength(m, cur, limit);
      out[count++] = {len, dist};
      best = len;
      if (len >= kNiceLength || len == limit) return count;
      break;
    }
    dist += triplePrev_[(p - dist) & quadMask_];
  }
  // Without a 3-byte source nearby a 4-byte one is not to be found either.
  if (limit < 4 || best < 3) return count;

  const uint32_t v = Load32(cur);
  if (IsRun(v)) return SearchRun(p, out, count, best, limit, back);
  dist = h.quad;
  unsigned depth = kMaxChain;
  for (unsigned steps = 0; dist - 1 < back && steps < depth; ++steps) {
    const uint32_t next = quadPrev_[(p - dist) & quadMask_];
    const uint8_t* m = cur - dist;
    if (m[best] == cur[best] && Load32(m) == v) {
      const unsigned len = MatchLength(m, cur, limit);
      if (len > best) {
        out[count++] = {len, dist};
        best = len;
        if (len >= kNiceLength || len == limit) break;
        if (len >= kGoodLength) depth = std::min(depth, steps + 1 + kMaxChain / 4);
      }
    }
    dist += next;
  }
  return count;
}

// Inside a run the chain of 4-byte prefixes holds every position of every
// earlier run of the byte, and walking it finds little: from a run of r bytes
// the copies worth having are the run itself one byte back, and from each
// earlier run of r bytes or more the position that ends together with it,
// which may go on past the run. Those are found from the runs' ends. (Every
// run of 4 or more enters there where it starts, and where a search meets it.)
unsigned Compressor::SearchRun(size_t p, Match* out, unsigned count, unsigned best, unsigned limit,
                               uint32_t back) {
  const uint8_t* cur = src_ + p;
  const size_t end = RunEnd(p);
  const auto r = static_cast<unsigned>(end - p);
  const uint32_t self = NoteRun(p, end);
  // Keeps the list each longer and farther than the one before: a copy found
  // here may be nearer than one the 3-byte chain gave.
  const auto add = [&](unsigned len, uint32_t dist) {
    while (count > 0 && out[count - 1].len > 2 && out[count - 1].dist >= dist) --count;
    out[count++] = {len, dist};
    best = len;
  };
  // A number more than a ring behind names an entry since written over; runs
  // are entered in order of their ends, so a list goes back in them.
  const auto live = [this](uint32_t k, size_t after) {
    return k != kNoRun && runCount_ - k <= kRuns && runs_[k % kRuns].end < after;
  };
  if (p > 0 && cur[-1] == cur[0]) {
    // Also when a farther source was as long: the nearest costs no more bits
    // and expands fastest.
    if (r >= best) add(r, 1);
  } else {
    // Where the run starts, the nearest earlier runs give copies of up to r.
    size_t after = end;
    for (uint32_t k = runs_[self % kRuns].prev, steps = 0; steps < kMaxRunStarts && live(k, after);
         k = runs_[k % kRuns].prev, ++steps) {
      const RunEntry& e = runs_[k % kRuns];
      after = e.end;
      const unsigned take = std::min(e.len, r);
      const auto dist = static_cast<uint32_t>(p - (e.end - take));
      if (dist > back) break;
      if (take > best) add(take, dist);
    }
  }
  if (r >= limit || best >= kNiceLength) return count;
  // Longer copies: from earlier runs at least as long, followed by the same
  // byte, the position that ends together with this run goes on past it.
  size_t after = end;
  const unsigned next = cur[r];
  for (uint32_t k = runHeadNext_[RunNextKey(cur[0], next)], steps = 0;
       steps < kMaxRunSteps && k != kNoRun && runCount_ - k <= kRuns;
       k = runs_[k % kRuns].prevNext, ++steps) {
    const RunEntry& e = runs_[k % kRuns];
    if (e.end >= after) {
      if (e.end == end) continue;  // this run itself
      break;
    }
    after = e.end;
    if (e.byte != cur[0] || e.next != next || e.len < r) continue;
    const auto dist = static_cast<uint32_t>(p - (e.end - r));
    if (dist > back) break;
    // Only a copy longer than the best so far counts, which one byte often
    // rules out.
    if (cur[best] != (cur - dist)[best]) continue;
    const unsigned len = r + MatchLength(src_ + e.end, cur + r, limit - r);
    if (len > best) {
      add(len, dist);
      if (len >= kNiceLength || len == limit) break;
    }
  }
  return count;
}

uint32_t Compressor::NoteRun(size_t p, size_t end) {
  const uint8_t b = src_[p];
  const uint32_t latest = runHead_[b];
  // The latest run of the byte that reaches p is this one (entered from
  // where it starts, or where a copy's length from an earlier position
  // ended): it needs no second entry.
  if (latest != kNoRun) {
    const RunEntry& e = runs_[latest % kRuns];
    if (e.end == end || (e.end >= p && e.end - e.len <= p)) return latest;
  }
  size_t start = p;
  while (start > 0 && src_[start - 1] == b && end - start < kMaxCopy) --start;
  const uint16_t next = end < n_ ? src_[end] : kNoByte;
  uint32_t& headNext = runHeadNext_[RunNextKey(b, next)];
  runs_[runCount_ % kRuns] = {end, static_cast<uint32_t>(end - start), latest, headNext, b, next};
  runHead_[b] = runCount_;
  headNext = runCount_;
  return runCount_++;
}

// Offers position j + len for every copy length at j.
void Compressor::Relax(unsigned j, uint32_t base, const Match* m, unsigned count) {
  unsigned i = 0;
  if (m[0].len == 2) {
    const Node v =
        MakeNode(base + kLenTokens[2].count + kShortDistTokens[m[0].dist].count, 2, m[0].dist);
    node_[j + 2] = std::min(node_[j + 2], v);
    i = 1;
  }
  if (i == count) return;
  // One loop over the lengths, each taking the first (nearest) copy at least
  // that long. The copies' lengths rise, so that copy is the one of the
  // length before or the next, which needs no branch to find.
  const unsigned top = m[count - 1].len;
  Node* at = node_ + j;
  for (unsigned len = 3; len <= top; ++len) {
    i += m[i].len < len;
    const Node d = MakeNode(base + kDistTokens[m[i].dist].count, 0, m[i].dist);
    at[len] = std::min(at[len], d + kLenNodes[len]);
  }
}

void Compressor::EmitPath(unsigned end, BitWriter& out) {
  // A local writer stays in registers: the output stores could alias the caller's.
  BitWriter bw = out;
  unsigned k = 0;
  for (unsigned j = end; j > 0;) {
    const Node nd = node_[j];
    path_[k++] = {NodeLen(nd), NodeDist(nd)};
    j -= NodeLen(nd);
  }
  while (k > 0) {
    const Match t = path_[--k];
    if (t.len == 1) {
      bw.Put({t.dist << 1, kLiteralCost});
    } else {
      bw.Put(CopyBits(t.len, t.dist));
    }
  }
  out = bw;
}

size_t Compressor::Run(uint8_t* out) {
  out[0] = 0;  // binary literals
  out[1] = kWindowBits;
  BitWriter bw(out + 2);
  Match m[kMaxMatches];
  Match ahead[kMaxMatches];
  const auto putCopy = [&](const Match& c) { bw.Put(CopyBits(c.len, c.dist)); };
  // The positions a long copy covers enter the tables too, except inside a
  // run (a copy from close by), whose bytes the tables already hold nearby:
  // there only the last ones do.
  const auto insertCopy = [&](size_t at, const Match& c) {
    const size_t end = at + c.len;
    size_t q = at + 1;
    if (c.dist <= kRunDistance && c.len > kInsertTail) q = end - kInsertTail;
    InsertRange(q, end);
  };

  size_t p = 0;
  while (p < n_) {
    // Between segments: a position without copies is a literal and a long
    // copy is taken, both without opening a parse.
    unsigned count = Search(p, Insert(p), m);
    if (count == 0) {
      bw.Put({uint32_t{src_[p]} << 1, kLiteralCost});
      ++p;
      continue;
    }
    if (m[count - 1].len >= kNiceLength) {
      putCopy(m[count - 1]);
      insertCopy(p, m[count - 1]);
      p += m[count - 1].len;
      continue;
    }
    // A lone copy of 2 followed by a position without copies is taken at
    // once: it costs at most 14 bits against 18 for two literals, and every
    // path meets after it, so a parse would choose it too.
    unsigned aheadCount = 0;
    const bool searchedAhead = count == 1 && m[0].len == 2;
    if (searchedAhead) {
      aheadCount = Search(p + 1, Insert(p + 1), ahead);
      if (aheadCount == 0) {
        putCopy(m[0]);
        p += 2;
        continue;
      }
    }

    // A segment from s: price positions until every path meets at one (no
    // copy reaches past it), a long copy turns up, or the segment is full.
    const size_t s = p;
    unsigned reach = m[count - 1].len;
    MarkUnreached(node_, 1, reach);
    // The segment ends at the first of: where every path meets, its full
    // length, the input's end. Kept as one bound, moved when reach grows.
    const auto full = static_cast<unsigned>(std::min<size_t>(kSegment, n_ - s));
    unsigned stop = std::min(reach, full);
    node_[0] = 0;
    node_[1] = MakeNode(kLiteralCost, 1, src_[p]);
    Relax(0, 0, m, count);
    size_t skipStart = 0;
    size_t skipEnd = 0;
    if (m[count - 1].len >= kSkipLength) {
      skipStart = p + 2;
      skipEnd = p + m[count - 1].len;
    }
    unsigned j = 1;
    for (;; ++j) {
      const size_t q = s + j;
      if (j >= stop) {
        EmitPath(j, bw);
        p = q;
        break;
      }
      const uint32_t base = NodePrice(node_[j]);
      if (j == 1 && searchedAhead) {
        count = aheadCount;
        std::copy(ahead, ahead + count, m);
      } else if (const Heads heads = Insert(q); q >= skipStart && q + 1 < skipEnd) {
        count = 0;
      } else {
        count = Search(q, heads, m);
      }
      if (count > 0 && m[count - 1].len >= kNiceLength) {
        EmitPath(j, bw);
        putCopy(m[count - 1]);
        insertCopy(q, m[count - 1]);
        p = q + m[count - 1].len;
        break;
      }
      const unsigned top = j + (count > 0 ? m[count - 1].len : 1);
      if (reach < top) {
        MarkUnreached(node_, reach + 1, top);
        reach = top;
        stop = std::min(reach, full);
      }
      node_[j + 1] = std::min(node_[j + 1], MakeNode(base + kLiteralCost, 1, src_[q]));
      if (count == 0) continue;
      Relax(j, base, m, count);
      if (m[count - 1].len >= kSkipLength && q + m[count - 1].len > skipEnd) {
        skipStart = q + 2;
        skipEnd = q + m[count - 1].len;
      }
    }
  }
  bw.Put(kLenTokens[kEndLength]);
  return static_cast<size_t>(bw.Finish() - out);
}

// ---------------------------------------------------------------------------
// Expander.

class BitReader {
 public:
  BitReader(const uint8_t* p, const uint8_t* end) : in_(p), end_(end) {}

  // Tops the buffer up to at least 56 bits, or to all that is left.
  void Refill() {
    if (end_ - in_ >= 8) {
      bits_ |= Load64(in_) << count_;
      in_ += (63 - count_) >> 3;
      count_ |= 56;
    } else {
      while (count_ <= 56 && in_ < end_) {
        bits_ |= uint64_t{*in_++} << count_;
        count_ += 8;
      }
    }
  }
  uint64_t Peek() const { return bits_; }
  unsigned Available() const { return count_; }
  void Drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }

 private:
  const uint8_t* in_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  unsigned count_ = 0;
};

// Room past the write position that lets a copy move whole 8-byte words.
constexpr uint64_t kFastRoom = kMaxCopy + 16;

inline void CopyFast(uint8_t* d, unsigned len, unsigned dist) {
  const uint8_t* s = d - dist;
  if (dist >= 8) {
    for (unsigned i = 0; i < len; i += 8) std::memcpy(d + i, s + i, 8);
  } else if (dist == 1) {
    std::memset(d, s[0], len);
  } else {
    for (unsigned i = 0; i < len; ++i) d[i] = s[i];
  }
}

}  // namespace

size_t Compress(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
  Compressor c(src, n);
  if (!c.Allocate()) return kNoMemory;
  const uint64_t worst = MaxCompressedSize(n);
  if (cap >= worst) return c.Run(dst);
  // Too little room for the worst case: compress aside and keep what fits.
  std::unique_ptr<uint8_t, decltype(&std::free)> tmp(
      static_cast<uint8_t*>(std::malloc(static_cast<size_t>(worst))), &std::free);
  if (!tmp) return kNoMemory;
  const size_t size = c.Run(tmp.get());
  std::memcpy(dst, tmp.get(), std::min(size, cap));
  return size;
}

ExpandResult Expand(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
  if (n <= 4) return {kBadData, 0};
  const unsigned dictBits = src[1];
  if (dictBits < 4 || dictBits > 6) return {kBadDictSize, 0};
  if (src[0] > 1) return {kBadType, 0};
  const bool asciiLiterals = src[0] == 1;
  const uint32_t lowMask = (1u << dictBits) - 1;

  BitReader in(src + 2, src + n);
  uint64_t o = 0;  // bytes produced, also those dropped past cap
  const auto done = [&](int code) {
    return ExpandResult{code, static_cast<size_t>(std::min<uint64_t>(o, cap))};
  };

  for (;;) {
    in.Refill();
    uint64_t b = in.Peek();
    if (in.Available() == 0) return done(kAborted);
    if ((b & 1) == 0) {
      if (!asciiLiterals) {
        // Binary literals: take every whole one the buffer holds.
        do {
          if (in.Available() < 9) return done(kAborted);
          const auto byte = static_cast<uint8_t>(b >> 1);
          if (o < cap) dst[o] = byte;
          ++o;
          in.Drop(9);
          b = in.Peek();
        } while (in.Available() >= 9 && (b & 1) == 0);
        continue;
      }
      const uint16_t e = kLitDecode[(b >> 1) & ((1u << kMaxLitCodeLen) - 1)];
      const unsigned len = e & 15;
      if (len == 0) return done(kBadData);
      if (in.Available() < 1 + len) return done(kAborted);
      if (o < cap) dst[o] = static_cast<uint8_t>(e >> 4);
      ++o;
      in.Drop(1 + len);
      continue;
    }

    // A copy: at most 1 + 7 + 8 bits of length and 8 + 6 of distance, which one
    // refill covers, so both are read from the same word.
    const uint32_t li = kLenInfo[(b >> 1) & 0x7F];
    const unsigned skip = (li >> 16) & 0xFF;
    const unsigned extra = li >> 24;
    const unsigned lneed = skip + extra;
    if (in.Available() < lneed) return done(kAborted);
    const unsigned len = (li & 0xFFFF) + static_cast<unsigned>((b >> skip) & ((1u << extra) - 1));
    if (len == kEndLength) return done(kOk);

    b >>= lneed;
    const uint16_t de = kDistDecode[b & 0xFF];
    const unsigned dcode = de & 15;
    const unsigned low = len == 2 ? 2 : dictBits;
    const unsigned need = lneed + dcode + low;
    if (in.Available() < need) return done(kAborted);
    const unsigned dist =
        ((de >> 4) << low | static_cast<unsigned>((b >> dcode) & (len == 2 ? 3u : lowMask))) + 1;
    in.Drop(need);
    if (dist > o) return done(kBadData);

    if (o + kFastRoom <= cap) {
      CopyFast(dst + o, len, dist);
    } else if (o < cap) {
      // Near the end of the room: write what fits, byte by byte.
      const auto fit = static_cast<unsigned>(std::min<uint64_t>(len, cap - o));
      uint8_t* d = dst + o;
      const uint8_t* from = d - dist;
      for (unsigned i = 0; i < fit; ++i) d[i] = from[i];
    }
    o += len;
  }
}

}  // namespace kvw::dcl
