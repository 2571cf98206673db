// The audit log: who did what and when. Family events go into the audit
// section of the client's family file (section 14: a header record and 80-byte
// event records, kept as one compressed stream); system events into the tax
// type's audit file under the data root (a header record and 48-byte
// records). KVAudit_RecordEvent and KVAudit_RecordSysEvent (kvwflat.h) record
// them; this header gives the layouts and the steps they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvw::audit {

// Both record kinds start with this prefix (little-endian, packed).
#pragma pack(push, 1)
struct AuditPrefix_t {
  uint16_t event;        // 0 for a header record
  char userId[4];        // not terminated
  int32_t time;          // seconds since 1970
  int16_t appNumber;     // 100 in a header record
  char computerName[8];  // its last 8 characters, NUL-padded
  int32_t value1;
  uint16_t taxYear;
  uint16_t taxType;
  uint16_t elapsed;  // seconds, for the events that stop a stopwatch
  int32_t value3;
  uint8_t value2;
  uint8_t zero[13];
};
struct AuditEvent_t {
  AuditPrefix_t prefix;
  char text[32];  // at most 31 characters, NUL-padded
};
#pragma pack(pop)
static_assert(sizeof(AuditPrefix_t) == 48);
static_assert(offsetof(AuditPrefix_t, userId) == 2);
static_assert(offsetof(AuditPrefix_t, time) == 6);
static_assert(offsetof(AuditPrefix_t, appNumber) == 10);
static_assert(offsetof(AuditPrefix_t, computerName) == 12);
static_assert(offsetof(AuditPrefix_t, value1) == 20);
static_assert(offsetof(AuditPrefix_t, taxYear) == 24);
static_assert(offsetof(AuditPrefix_t, taxType) == 26);
static_assert(offsetof(AuditPrefix_t, elapsed) == 28);
static_assert(offsetof(AuditPrefix_t, value3) == 30);
static_assert(offsetof(AuditPrefix_t, value2) == 34);
static_assert(offsetof(AuditPrefix_t, zero) == 35);
static_assert(sizeof(AuditEvent_t) == 80);
static_assert(offsetof(AuditEvent_t, text) == 48);

inline constexpr size_t kEventSize = sizeof(AuditEvent_t);
inline constexpr size_t kSysEventSize = sizeof(AuditPrefix_t);
// An event is appended only while the section's length + 80 stays below this.
inline constexpr size_t kSectionLimit = 102400;
inline constexpr int16_t kHeaderAppNumber = 100;

// A record stamped from the process context (user id, computer name,
// application number, tax year and type) at time now, with the caller's
// values and text.
AuditEvent_t MakeEvent(unsigned event, int32_t now, int value1, int value2, int value3,
                       const char* text);
// The header record that starts a section or file (its first size bytes).
AuditEvent_t MakeHeader(int32_t now);

// What the audit section becomes with one more event: `stored` is the
// section's content (exists false when there is none, which starts a new
// section with a header). 0 with the new content in *next (empty when the
// section is full: nothing is to be written); otherwise the code of a section
// that cannot be read, which must stay as it is.
int AppendToSection(const unsigned char* stored, unsigned length, bool exists,
                    const AuditEvent_t& event, int32_t now, std::vector<unsigned char>* next);

// The audit file of the context's data root and tax type.
std::string AuditFilePath();

}  // namespace kvw::audit
