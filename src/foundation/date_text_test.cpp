/*
 * Renders times through the two flat date functions into buffers prefilled with 'x', so that a
 * write past the expected size shows. The fixed table runs in universal time, set through TZ for
 * the life of a UtcZone object. Another test compares with localtime in whatever zone is set, and
 * the last one covers negative and null times.
 */
#include "foundation/date_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Runs the test body in universal time and puts the previous zone back.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    // Copied, because changing TZ may invalidate the string getenv returned.
    if (had_) previous_ = tz;
    Set("UTC0");
  }
  ~UtcZone() { Set(had_ ? previous_.c_str() : nullptr); }

 private:
  static void Set(const char* value) {
#ifdef _WIN32
    _putenv_s("TZ", value != nullptr ? value : "");
    _tzset();
#else
    if (value != nullptr) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the changed variable.
    tzset();
#endif
  }
  bool had_ = false;
  std::string previous_;
};

struct Texts {
  std::string date;
  std::string stamp;
  const char* clock;
  // The stamp takes 21 bytes, which leaves byte 21 as a guard.
  char raw[24];
};

Texts Render(int32_t t) {
  Texts out;
  char date[16];
  std::memset(date, 'x', sizeof date);
  KVFlat_BinaryDateToDDMMYYYY(&t, date);
  EXPECT_EQ(date[11], 'x') << "first text wrote past byte 10";
  out.date = date;
  std::memset(out.raw, 'x', sizeof out.raw);
  out.clock = KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, out.raw);
  EXPECT_EQ(out.raw[21], 'x') << "second text wrote past byte 20";
  // The string ends at the zero byte at 19; the second one, at 20, needs its own check in raw.
  out.stamp = out.raw;
  return out;
}

TEST(DateTextTest, UniversalTimeTable) {
  UtcZone utc;
  // The stamp copies the day with its blank, so time 0 gives "1970-01- 1", not "1970-01-01". The
  // last case is the largest int32_t.
  struct Case {
    int32_t t;
    const char* date;
    const char* stamp;
  } cases[] = {
      {0, " 1-01-1970", "1970-01- 1T00:00:00"},
      {1584138896, "13-03-2020", "2020-03-13T22:34:56"},
      {1586988000, "15-04-2020", "2020-04-15T22:00:00"},  // a day from 10 on has no blank
      {951782400, "29-02-2000", "2000-02-29T00:00:00"},
      {1735689599, "31-12-2024", "2024-12-31T23:59:59"},
      {2147483647, "19-01-2038", "2038-01-19T03:14:07"},
  };
  for (const Case& c : cases) {
    Texts r = Render(c.t);
    EXPECT_EQ(r.date, c.date) << c.t;
    EXPECT_EQ(r.stamp, c.stamp) << c.t;
    ASSERT_EQ(r.clock, r.raw + 11);
    EXPECT_EQ(r.raw[19], '\0');
    EXPECT_EQ(r.raw[20], '\0');
  }
}

TEST(DateTextTest, FollowsTheLocalTimeOfTheMachine) {
  // Whatever the zone of the machine running the tests, the texts are its local time.
  int32_t t = 1700000000;
  std::time_t tt = t;
  std::tm* tm = std::localtime(&tt);
  ASSERT_NE(tm, nullptr);
  char date[48], stamp[64];
  std::snprintf(date, sizeof date, "%2d-%02d-%04d", tm->tm_mday, tm->tm_mon + 1,
                tm->tm_year + 1900);
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%2dT%02d:%02d:%02d", tm->tm_year + 1900,
                tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
  // Rendered only after both expected texts are formatted: tm points at storage that the localtime
  // call inside the functions may overwrite.
  Texts r = Render(t);
  EXPECT_EQ(r.date, date);
  EXPECT_EQ(r.stamp, stamp);
}

TEST(DateTextTest, NegativeTimeIsUnrenderable) {
  for (int32_t t : {-1, -86400, INT32_MIN}) {
    Texts r = Render(t);
    EXPECT_EQ(r.date, "**********");
    EXPECT_EQ(r.clock, nullptr);
    // Only the digits come from the asterisk text; the dashes, the T and the zero clock time are
    // written before the failure is returned.
    EXPECT_EQ(r.stamp, "****-**-**T00:00:00");
  }
  char out[21];
  KVFlat_BinaryDateToDDMMYYYY(nullptr, out);
  EXPECT_STREQ(out, "**********");
  EXPECT_EQ(KVFlat_BinaryDateToYYYYDDMMHHMMSS(nullptr, out), nullptr);
}

}  // namespace
