// Number texts of the print-queue reader that must read the same on every
// target and in every host locale: the C runtime's "%.2f" and atof follow the
// locale's decimal mark, and 64-bit printf lengths differ between runtimes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvw::pq {

// The value as "%.2f" formats it in the C locale ("-1.50"), at most
// capacity - 1 characters and a NUL (nothing written for capacity 0).
void FormatFixed2(double value, char* out, size_t capacity);
// Decimal text of the value, at most capacity - 1 characters and a NUL.
void FormatInteger(int64_t value, char* out, size_t capacity);
// The number a text starts with, read as atof reads it in the C locale:
// leading white space, a sign, digits with a '.' decimal mark and an
// exponent; 0 when the text does not start with a number.
double ParseDouble(std::string_view text);

inline char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace kvw::pq
