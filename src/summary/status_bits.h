// The client status word and the year processing status word: two 32-bit
// words of status bits, numbered from the most significant bit (bit n has the
// value 0x80000000 >> n), and the two interpreters that turn them into a
// go-ahead for a processing step and into display status codes.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

namespace kvw {

// The value of status bit n (0 for n >= 32).
constexpr uint32_t StatusMask(unsigned n) { return n < 32 ? 0x80000000u >> n : 0u; }

}  // namespace kvw

// Bits n >= 32 change nothing and read as 0.
KVW_C_API void SetStatusBit(unsigned n, uint32_t* word);
void ClearStatusBit(unsigned n, uint32_t* word);
int GetStatusBit(unsigned n, uint32_t word);

// Whether a client may enter processing step 1-4.
KVW_C_API bool statbitsIsOkForProcess(int process, uint32_t clientStatus, uint32_t yearStatus);

// Up to four display status codes from the two words, the e-file codes of the
// record and the process settings (tax type and year, status options, feature
// bytes 6 and 7, the third feature switch). Only mode 1 differs from the rest.
// Null outputs are skipped.
KVW_C_API void StatusFromBits(unsigned char* status1, unsigned char* status2,
                              unsigned char* status3, unsigned char* status4, uint32_t clientStatus,
                              uint32_t yearStatus, int mode, signed char code1, signed char code2,
                              signed char code3, signed char code4);
