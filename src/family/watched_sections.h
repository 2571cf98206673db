// The watched-section check of a family file: the first print-queue buffer and
// the yearly record of members 1 and 2 are read and unpacked around every
// section write, so that a write which damages a sound file is reported to the
// log callback when it happens. Also the in-place unpacking it relies on.
#pragma once

#include <cstdint>

class CKVFile;

namespace kvw {

// Unpacks the packed record buffer in place: *inout in: packed length, out:
// unpacked length. The buffer must hold the unpacked record (at most 100,000
// bytes). Returns the unpack code (0 = success).
int UnpackRecordInPlace(uint8_t* buffer, unsigned* inout);

// Checks the watched sections of the container when a log callback is set,
// reporting each damaged one with the label; -1 when one was reported, else 0.
intptr_t CheckWatchedSections(CKVFile* file, const char* label);

}  // namespace kvw
