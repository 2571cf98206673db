// Our coder of the PKWARE DCL implode stream format, in which every stored
// record payload is kept. The compressor writes binary literals (mode 0) with
// a 4,096-byte window and an optimal parse over the format's fixed codes; the
// expander reads every stream the format allows (both literal modes, windows
// of 1,024, 2,048 and 4,096 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvw::dcl {

// Result codes of the expander, as the format's reference gives them.
enum : int {
  kOk = 0,
  kBadDictSize = 1,  // header byte 1 is not 4, 5 or 6
  kBadType = 2,      // header byte 0 is not 0 or 1
  kBadData = 3,      // impossible code, a copy from before the output's start, or a stream of 4
                     // bytes or fewer
  kAborted = 4,      // the input ended before the end marker
};

// The largest stream the compressor can make from n bytes: the 2-byte header,
// 9 bits for each literal and the 16-bit end marker. Every buffer that receives
// a whole stream is sized with it.
constexpr uint64_t MaxCompressedSize(uint64_t n) { return 2 + (9 * n + 16 + 7) / 8; }

// Value of Compress when its work area cannot be allocated.
constexpr size_t kNoMemory = SIZE_MAX;

// Compresses n bytes at src into dst, writing at most cap bytes, and returns the
// size of the whole stream: a result above cap means dst holds only its first
// cap bytes. kNoMemory when no work area can be allocated (nothing written).
size_t Compress(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);

struct ExpandResult {
  int code;        // kOk .. kAborted
  size_t written;  // bytes placed in dst, never more than its capacity
};

// Expands the stream of n bytes at src into dst. Output beyond cap is dropped,
// but the stream is still decoded to its end so that the code describes the
// whole stream. Never reads outside src[0..n) nor writes outside dst[0..cap).
ExpandResult Expand(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);

}  // namespace kvw::dcl
