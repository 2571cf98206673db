#include "printq/print_text.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace kvw::pq {
namespace {

void Store(const char* text, size_t n, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  n = n < capacity - 1 ? n : capacity - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

void FormatFixed2(double value, char* out, size_t capacity) {
  // A double in fixed notation takes at most 309 digits before the mark.
  char text[400];
  std::to_chars_result r =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  Store(text, r.ec == std::errc() ? static_cast<size_t>(r.ptr - text) : 0, out, capacity);
}

void FormatInteger(int64_t value, char* out, size_t capacity) {
  char text[24];
  std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  Store(text, static_cast<size_t>(r.ptr - text), out, capacity);
}

double ParseDouble(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // from_chars takes no '+' and no sign before a second sign.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) return 0.0;
  double value = 0.0;
  std::from_chars_result r = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // atof gives HUGE_VAL or 0 here; the texts of a print queue never come near.
    return 0.0;
  }
  if (r.ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

}  // namespace kvw::pq
