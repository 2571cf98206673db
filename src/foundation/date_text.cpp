#include "foundation/date_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool CtimeText(const int32_t* time, char (&text)[32]) {
  return time != nullptr && kvw::CtimeText(*time, text);
}

}  // namespace

// Built from localtime with the C standard's asctime format, because the
// Windows C runtime pads the day with a zero where the standard form has a
// blank. Negative times are refused on every platform: some C libraries
// render them, others cannot.
bool kvw::CtimeText(int64_t time, char (&text)[32]) {
  if (time < 0) return false;
  std::time_t t = static_cast<std::time_t>(time);
  const std::tm* tm = std::localtime(&t);
  if (tm == nullptr || tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11) {
    return false;
  }
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  int n = std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm->tm_wday],
                        kMonthNames[tm->tm_mon], tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                        tm->tm_year + 1900);
  return n == 24;
}

namespace {

const char* MonthNumber(const char* name) {
  static const char* const kNumbers[12] = {"01", "02", "03", "04", "05", "06",
                                           "07", "08", "09", "10", "11", "12"};
  for (int i = 0; i < 12; ++i) {
    if (std::memcmp(name, kMonthNames[i], 3) == 0) return kNumbers[i];
  }
  return "00";
}

}  // namespace

KVW_C_API void KVFlat_BinaryDateToDDMMYYYY(const int32_t* time, char* out) {
  if (out == nullptr) return;
  char text[32];
  if (!CtimeText(time, text)) {
    std::memset(out, '*', 10);
    out[10] = '\0';
    return;
  }
  out[0] = text[8];
  out[1] = text[9];
  out[2] = '-';
  std::memcpy(out + 3, MonthNumber(text + 4), 2);
  out[5] = '-';
  std::memcpy(out + 6, text + 20, 4);
  out[10] = '\0';
}

KVW_C_API char* KVFlat_BinaryDateToYYYYDDMMHHMMSS(const int32_t* time, char* out) {
  if (out == nullptr) return nullptr;
  char date[11];
  KVFlat_BinaryDateToDDMMYYYY(time, date);
  std::memcpy(out, date + 6, 4);
  out[4] = '-';
  std::memcpy(out + 5, date + 3, 2);
  out[7] = '-';
  std::memcpy(out + 8, date, 2);
  out[10] = 'T';
  std::memcpy(out + 11, "00:00:00", 9);  // with the zero byte at 19
  char text[32];
  if (!CtimeText(time, text)) return nullptr;
  std::memcpy(out + 11, text + 11, 8);
  out[20] = '\0';
  return out + 11;
}
