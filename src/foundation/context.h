// The process-wide context: data root, tax type and year, who is working, the
// option switches and the host's three callbacks. One per loaded library, plain
// data, unprotected: the host sets it before work starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"  // the callback types and KVFlat_SetCallBack

// The 24-byte user block.
struct KvUserBlock_t {
  char userId[4];         // 0..3: up to 4 characters, not terminated by itself
  char zero;              // 4: always 0, so userId reads as a text of at most 4
  char rollOverFlag;      // 5: control operations 1 and 2
  char featureByte6;      // 6: control operation 10
  char featureByte7;      // 7: control operation 10
  char computerName[16];  // 8..23: up to 15 characters and a zero byte
};
static_assert(sizeof(KvUserBlock_t) == 24);

namespace kvw {

constexpr int kMaxVersionStampData = 100;
constexpr int kAuditWorkAreaSize = 236;

struct VersionStamp {
  int32_t value = 0;
  uint32_t length = 0;  // 0..100
  unsigned char data[kMaxVersionStampData] = {};
};

struct Context {
  char dataRoot[256] = {};  // no trailing backslash
  int taxType = 1;          // 1..4
  int taxYear = 0;
  VersionStamp versionStamp;
  int16_t appNumber = 0;
  KvUserBlock_t user = {};
  int32_t rollOverClientId = 0;  // 0 = every client
  bool thirdFeatureSwitch = false;
  bool statusOption1 = false;
  bool statusOption2 = false;
  bool eventAuditEnabled = false;
  bool sysEventAuditEnabled = false;
  unsigned char auditWorkArea[kAuditWorkAreaSize] = {};
  bool quietWrite = false;

  KvMessageCallback messageCallback = nullptr;
  KvProgressCallback progressCallback = nullptr;
  int progressValue = 0;
  KvLogCallback logCallback = nullptr;
  int logValue = 0;
};

// The context of this process.
Context& Ctx();

// Stores the first 4 characters of id as the user id (null clears nothing and
// leaves the previous one; an empty text clears it).
void SetUserId(const char* id);
// The user id as a zero-terminated text of at most 4 characters.
const char* UserId();
// Stores up to 15 characters of the computer name.
void SetComputerName(const char* name);

// Calls the message callback; 0 when none is set.
int ReportMessage(int category, int code, const char* text);
// printf-style form of ReportMessage, formatted into a buffer of `size` bytes.
int ReportMessagef(int category, int code, int size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
// Calls the log callback with its registered value; nothing when none is set.
void ReportLog(int level, const char* text);
// Calls the progress callback with its registered value; 0 when none is set.
int ReportProgress(int event, const char* text);

// Restores every context item to its load-time default (tests only).
void ResetContextForTesting();

}  // namespace kvw

// The user id as other Parts name it: the first bytes of the user block.
#define g_strUserId (::kvw::Ctx().user.userId)

// For C++ callers that hold a callback as a plain pointer.
inline int KVFlat_SetCallBack(int kind, int value, void* callback) {
  return KVFlat_SetCallBack(kind, value, reinterpret_cast<KvFlatCallback>(callback));
}
inline int KVFlat_SetCallBack(int kind, int value, std::nullptr_t) {
  return KVFlat_SetCallBack(kind, value, static_cast<KvFlatCallback>(nullptr));
}
