// Short texts of a stored 32-bit time (seconds since the Unix epoch, local time
// of the machine) for reports and displays.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

// "DD-MM-YYYY" (a day below 10 starts with a blank) and a zero byte: 11 bytes.
// Ten asterisks when the time cannot be rendered (a negative time never can).
KVW_C_API void KVFlat_BinaryDateToDDMMYYYY(const int32_t* time, char* out);

// "YYYY-MM-DDThh:mm:ss" and two zero bytes: 21 bytes. Returns out + 11 (the
// clock time), or null when the time cannot be rendered; the text then holds
// asterisks in its date part and "00:00:00".
KVW_C_API char* KVFlat_BinaryDateToYYYYDDMMHHMMSS(const int32_t* time, char* out);

namespace kvw {

// The text ctime gives for a time, without its line break:
// "Www Mmm dd hh:mm:ss yyyy" in local time, the day padded with a blank on
// every platform. False for a time that cannot be rendered (negative ones).
bool CtimeText(int64_t time, char (&text)[32]);

}  // namespace kvw
