#include "flatapi/audit_log.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "family/family_file.h"
#include "family/kv_file.h"
#include "family/watched_sections.h"
#include "flatapi/flat_frame.h"
#include "foundation/context.h"
#include "kvwflat/kvwflat.h"
#include "platform/env.h"
#include "platform/path.h"

namespace kvw::audit {
namespace {

using platform::GetEnv;

// The audit file is held for one short append: its opens are retried for as
// long as a family file's (1.5 s), in steps fine enough that a record is not
// lost behind a queue of other processes' appends.
constexpr int kOpenAttempts = 30;
constexpr uint32_t kRetryWaitMs = 50;
constexpr int kLossCategory = 2;

// The stopwatch state, kept in the context's audit work area (which
// KVFlat_InitEx clears).
struct Stopwatch {
  int32_t event1Start;
  int32_t event12Start;
  int32_t sysEvent101Start;
  int32_t lastSysValue1;
};
static_assert(sizeof(Stopwatch) <= kAuditWorkAreaSize);

Stopwatch LoadStopwatch() {
  Stopwatch s;
  std::memcpy(&s, Ctx().auditWorkArea, sizeof s);
  return s;
}
void StoreStopwatch(const Stopwatch& s) { std::memcpy(Ctx().auditWorkArea, &s, sizeof s); }

int32_t Now() { return static_cast<int32_t>(GetEnv()->NowUnix()); }

// The quiet-write switch for the span of an audit write, off again on every
// path out of it.
class QuietWrite {
 public:
  QuietWrite() { Ctx().quietWrite = true; }
  ~QuietWrite() { Ctx().quietWrite = false; }
  QuietWrite(const QuietWrite&) = delete;
  QuietWrite& operator=(const QuietWrite&) = delete;
};

// A decimal number as the text starts with it (blanks, a sign, digits); 0 for
// none. Independent of the locale.
int32_t LeadingNumber(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  int64_t n = 0;
  for (; *text >= '0' && *text <= '9' && n < 0x100000000LL; ++text) n = n * 10 + (*text - '0');
  return static_cast<int32_t>(negative ? -n : n);
}

void ReportLoss(unsigned event, const char* where, int code) {
  ReportMessagef(kLossCategory, code, 200, "Audit event %u not recorded: %s", event, where);
}

// Appends one system-event record to the audit file under an exclusive hold:
// a holder that finds the file empty writes the header first, and one that
// finds a cut record (a writer that died) drops it, so the file keeps whole
// records only. 0, or the code of the failure (nothing is then added).
int AppendToAuditFile(const AuditPrefix_t& record) {
  platform::Env* env = GetEnv();
  const std::string path = AuditFilePath();
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  options.share = platform::Share::kExclusive;
  options.disposition = platform::Disposition::kOpenAlways;
  options.write_through = true;
  std::unique_ptr<platform::File> file;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (env->OpenFile(path, options, &file).ok()) break;
    file.reset();
    env->SleepMs(kRetryWaitMs);
  }
  if (file == nullptr) return KVFLAT_FILE_ERR_OPEN;
  uint64_t size = 0;
  if (!file->Size(&size).ok()) return KVFLAT_FILE_ERR_READ;
  const uint64_t whole = size - size % kSysEventSize;
  if (whole != size && !file->Truncate(whole).ok()) return KVFLAT_FILE_ERR_WRITE;
  unsigned char bytes[2 * kSysEventSize];
  size_t n = 0;
  if (whole == 0) {
    AuditEvent_t header = MakeHeader(record.time);
    std::memcpy(bytes, &header, kSysEventSize);
    n = kSysEventSize;
  }
  std::memcpy(bytes + n, &record, kSysEventSize);
  n += kSysEventSize;
  if (!file->WriteAt(whole, bytes, n).ok()) {
    // Whatever part reached the disk goes again.
    file->Truncate(whole);
    return KVFLAT_FILE_ERR_WRITE;
  }
  return 0;
}

bool RecordSysEvent(int event, int value1, int value2, int value3, const char* text) {
  if (!Ctx().sysEventAuditEnabled) return false;
  const int32_t now = Now();
  AuditEvent_t rec = MakeEvent(static_cast<uint16_t>(event), now, value1, value2, value3, text);
  Stopwatch watch = LoadStopwatch();
  switch (rec.prefix.event) {
    case 134:
      rec.prefix.taxYear = static_cast<uint16_t>(LeadingNumber(text));
      break;
    case 101:
      watch.sysEvent101Start = now;
      break;
    case 102:
      rec.prefix.elapsed = static_cast<uint16_t>(now - watch.sysEvent101Start);
      break;
    case 119:
      if (value1 == watch.lastSysValue1) return true;
      break;
    default:
      break;
  }
  watch.lastSysValue1 = value1;
  StoreStopwatch(watch);
  int code = AppendToAuditFile(rec.prefix);
  if (code != 0) ReportLoss(rec.prefix.event, "audit file", code);
  return true;
}

}  // namespace

AuditEvent_t MakeEvent(unsigned event, int32_t now, int value1, int value2, int value3,
                       const char* text) {
  AuditEvent_t rec;
  std::memset(&rec, 0, sizeof rec);
  const Context& c = Ctx();
  AuditPrefix_t& p = rec.prefix;
  p.event = static_cast<uint16_t>(event);
  std::memcpy(p.userId, c.user.userId, sizeof p.userId);
  p.time = now;
  p.appNumber = c.appNumber;
  const char* name = c.user.computerName;
  const size_t length = strnlen(name, sizeof c.user.computerName);
  const size_t skip = length > sizeof p.computerName ? length - sizeof p.computerName : 0;
  std::memcpy(p.computerName, name + skip, length - skip);
  p.value1 = value1;
  p.taxYear = static_cast<uint16_t>(c.taxYear);
  p.taxType = static_cast<uint16_t>(c.taxType);
  p.value3 = value3;
  p.value2 = static_cast<uint8_t>(value2);
  if (text != nullptr) std::memcpy(rec.text, text, strnlen(text, sizeof rec.text - 1));
  return rec;
}

AuditEvent_t MakeHeader(int32_t now) {
  AuditEvent_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.prefix.time = now;
  rec.prefix.appNumber = kHeaderAppNumber;
  return rec;
}

int AppendToSection(const unsigned char* stored, unsigned length, bool exists,
                    const AuditEvent_t& event, int32_t now, std::vector<unsigned char>* next) {
  next->clear();
  std::vector<unsigned char> plain;
  try {
    plain.resize(kSectionLimit);
  } catch (const std::exception&) {
    return KVFLAT_FILE_ERR_NOMEM;
  }
  unsigned used = 0;
  if (exists) {
    int code = flat::ExpandWhole(stored, length, plain.data(), kSectionLimit, &used);
    // A section longer than the limit is as full as one at it.
    if (code == KVFLAT_FILE_ERR_DIRSIZE) return 0;
    if (code != 0) return code;
  }
  if (used == 0) {
    AuditEvent_t header = MakeHeader(now);
    std::memcpy(plain.data(), &header, kEventSize);
    used = kEventSize;
  }
  if (used + kEventSize >= kSectionLimit) return 0;
  std::memcpy(plain.data() + used, &event, kEventSize);
  used += kEventSize;
  if (!flat::CompressWhole(plain.data(), used, next)) {
    next->clear();
    return KVFLAT_FILE_ERR_NOMEM;
  }
  return 0;
}

std::string AuditFilePath() {
  const int t = Ctx().taxType;
  const int n = t == 4 ? 5013 : (t >= 1 && t <= 3 ? t : 1);
  const std::string folder = "T" + std::to_string(n);
  return platform::JoinPath(platform::JoinPath(Ctx().dataRoot, folder),
                            "KV" + std::to_string(n) + "AUDIT");
}

}  // namespace kvw::audit

namespace audit = kvw::audit;

KVW_C_API bool KVAudit_RecordEvent(uint16_t event, int32_t fileNumber, int value1, int value2,
                                   int value3, const char* text) {
  if (!kvw::Ctx().eventAuditEnabled) return false;
  const int32_t now = audit::Now();
  audit::AuditEvent_t rec = audit::MakeEvent(event, now, value1, value2, value3, text);
  audit::Stopwatch watch = audit::LoadStopwatch();
  switch (event) {
    case 1:
      watch.event1Start = now;
      break;
    case 12:
      watch.event12Start = now;
      break;
    case 2:
      rec.prefix.elapsed = static_cast<uint16_t>(now - watch.event1Start);
      break;
    case 3:
      audit::RecordSysEvent(119, value1, value2, value3, "");
      rec.prefix.elapsed = static_cast<uint16_t>(now - watch.event1Start);
      break;
    case 13:
      rec.prefix.elapsed = static_cast<uint16_t>(now - watch.event12Start);
      break;
    case 22:
      rec.prefix.taxYear = static_cast<uint16_t>(value3);
      rec.prefix.value3 = 0;
      break;
    case 28:
      audit::RecordSysEvent(132, value1, value2, value3, text);
      break;
    default:
      break;
  }
  // The system event may have changed its own part of the state.
  audit::Stopwatch after = audit::LoadStopwatch();
  after.event1Start = watch.event1Start;
  after.event12Start = watch.event12Start;
  audit::StoreStopwatch(after);

  // The family's container is all the event needs: it is recorded also for a
  // family whose family record cannot be read, and without loading the members.
  char path[256];
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, fileNumber, 0)) {
    audit::ReportLoss(event, "no family file path", KVFLAT_FILE_ERR_BADTYPE);
    return true;
  }
  CKVFile file;
  int code = 0;
  bool full = false;
  for (;;) {
    code = 0;
    bool written = false;
    if (file.Init(path, kvw::Ctx().taxYear, false, false)) {
      audit::QuietWrite quiet;
      kvw::CheckWatchedSections(&file, "-Wr S=14 audit");
      // Read, append and write on one hold of the file: two processes
      // recording for one family keep both events.
      written = file.RewriteSection(
          kvw::flat::kAuditSection, [&](const unsigned char* stored, unsigned length, bool exists,
                                        std::vector<unsigned char>* next) {
            code = audit::AppendToSection(stored, length, exists, rec, now, next);
            full = code == 0 && next->empty();
            return code;
          });
      kvw::CheckWatchedSections(&file, "+Wr S=14 audit");
    }
    if (written) break;
    if (code == 0) code = file.GetErrorCode();
    // A file another process holds past the container's attempts is offered
    // for a retry, as every family file write is.
    if (code == KVFLAT_FILE_ERR_OPEN &&
        kvw::ReportMessagef(4, code, 100, "%d (opening)", static_cast<int>(fileNumber)) == 1) {
      continue;
    }
    audit::ReportLoss(event, "audit section not written", code);
    return true;
  }
  if (full) audit::ReportLoss(event, "audit section full", 0);
  return true;
}

KVW_C_API bool KVAudit_RecordSysEvent(int event, int value1, int value2, int value3,
                                      const char* text) {
  return audit::RecordSysEvent(event, value1, value2, value3, text);
}
