/*
 * Holds the one context object and the functions that fill its user block and pass messages, log
 * lines and progress to the host. The host registers callbacks through KVFlat_SetCallBack; the
 * Report functions read them from the context at each call, so a change takes effect at the next
 * report. A null text reaches the host as an empty one.
 */
#include "foundation/context.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kvw {

Context& Ctx() {
  static Context context;
  return context;
}

void SetUserId(const char* id) {
  if (id == nullptr) return;
  KvUserBlock_t& u = Ctx().user;
  // Clears first, so "xy" after "abcd" does not leave "xycd".
  std::memset(u.userId, 0, sizeof u.userId);
  for (int i = 0; i < 4 && id[i] != '\0'; ++i) u.userId[i] = id[i];
  u.zero = 0;
}

const char* UserId() {
  Ctx().user.zero = 0;  // keeps the text terminated after 4 characters
  return Ctx().user.userId;
}

void SetComputerName(const char* name) {
  KvUserBlock_t& u = Ctx().user;
  std::memset(u.computerName, 0, sizeof u.computerName);
  if (name == nullptr) return;
  // Stopping at 15 leaves the last byte zero from the memset, which terminates the name.
  for (int i = 0; i < 15 && name[i] != '\0'; ++i) u.computerName[i] = name[i];
}

int ReportMessage(int category, int code, const char* text) {
  KvMessageCallback cb = Ctx().messageCallback;
  if (cb == nullptr) return 0;
  return cb(category, code, text != nullptr ? text : "");
}

int ReportMessagef(int category, int code, int size, const char* format, ...) {
  if (Ctx().messageCallback == nullptr) return 0;
  // A size of 0 or less still gives one byte, hence an empty text; longer output is cut to size -
  // 1 characters.
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), '\0');
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  return ReportMessage(category, code, buf.data());
}

void ReportLog(int level, const char* text) {
  Context& c = Ctx();
  if (c.logCallback != nullptr) c.logCallback(c.logValue, level, text != nullptr ? text : "");
}

int ReportProgress(int event, const char* text) {
  Context& c = Ctx();
  if (c.progressCallback == nullptr) return 0;
  return c.progressCallback(c.progressValue, event, text != nullptr ? text : "");
}

void ResetContextForTesting() { Ctx() = Context(); }

}  // namespace kvw

KVW_C_API int KVFlat_SetCallBack(int kind, int value, KvFlatCallback callback) {
  kvw::Context& c = kvw::Ctx();
  switch (kind) {
    case 1:
      c.progressCallback = reinterpret_cast<KvProgressCallback>(callback);
      c.progressValue = value;
      return 0;
    case 2:
      // The value is ignored for this kind: the message callback is called without one.
      c.messageCallback = reinterpret_cast<KvMessageCallback>(callback);
      return 0;
    case 3:
      c.logCallback = reinterpret_cast<KvLogCallback>(callback);
      c.logValue = value;
      return 0;
    default:
      return -1;
  }
}
