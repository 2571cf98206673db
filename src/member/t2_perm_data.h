// Corporation and partnership files of earlier years kept some permanent data of
// a member in the keyword area of its yearly and carry-forward records. This
// filter lifts those entries out of a keyword buffer and can collect them.
#pragma once

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

// Removes the permanent-data entries from buffer[0..length) in place and stores
// the new length. When removed and removedLength are both given, every removed
// range is appended to removed while removedLength + its size stays below
// removedCapacity, and the result is false when one did not fit (it is removed
// from buffer all the same): a caller moving the entries into the permanent
// record keeps the buffer as it was then. Without a collector the result is
// true: the entries are only to be dropped (the roll-forward into a new year).
// removedLength starts at 0.
KVW_C_API bool RemoveT2PermDataFromYearBuff(char* buffer, unsigned length, unsigned* newLength,
                                            char* removed, unsigned removedCapacity,
                                            unsigned* removedLength);
