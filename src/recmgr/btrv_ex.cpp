/*
 * Runs each record-manager call in two layers. Attempt checks the position block, picks an engine,
 * calls it and brings the block up to date; BtrvEx looks at the status and retries, reports or
 * returns. One process-wide CallLayer holds the default retry policy, the installed database
 * service function and the quieted file names. Open has to come before other file calls, because
 * it stores the format byte, file name and checksum they depend on.
 */
#include "recmgr/btrv_ex.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/ftrv_service.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/record_manager.h"

namespace kvw::recmgr {
namespace {

// At most four attempts in a cycle: the first, then retries after 0, 500 and 1000 ms, as long as
// 20000 ms have not passed.
constexpr _tag_BtrvRetry_t kLoadTimeRetry = {0, 20000, 3, {0, 500, 1000}, 1, 0};

constexpr size_t kQuietListSize = 10;

// Files whose failures are neither retried nor reported any more. It only grows.
struct QuietList {
  // A name of full length has no terminating zero here, so compare entries with SameName and not
  // with string functions.
  char names[kQuietListSize][kPosBlockFileNameLen] = {};
  size_t count = 0;
  bool all = false;
};

struct CallLayer {
  BtrvServiceFn databaseFunction = nullptr;
  _tag_BtrvRetry_t defaultRetry = kLoadTimeRetry;
  QuietList quiet;
};

// The static is built on first use, so the layer also works when called during another file's
// static initialisation.
CallLayer& Layer() {
  static CallLayer layer;
  return layer;
}

// The base name as the position block keeps it: 8 characters, zero-padded.
struct FileName {
  // The extra byte stays zero, which makes even a full 8-character name printable with %s.
  char text[kPosBlockFileNameLen + 1] = {};
};

FileName NameOf(const uint8_t* pb) {
  FileName n;
  // Calls without a block get the empty name and are reported and quieted under it.
  if (pb != nullptr) std::memcpy(n.text, pb + kPosBlockFileName, kPosBlockFileNameLen);
  return n;
}

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Two names that fill all the characters without a zero are equal when the loop runs out.
bool SameName(const char* a, const char* b) {
  for (size_t i = 0; i < kPosBlockFileNameLen; ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

bool IsQuiet(const FileName& n) {
  const QuietList& q = Layer().quiet;
  if (q.all) return true;
  for (size_t i = 0; i < q.count; ++i) {
    if (SameName(q.names[i], n.text)) return true;
  }
  return false;
}

void MakeQuiet(const FileName& n) {
  QuietList& q = Layer().quiet;
  if (IsQuiet(n)) return;
  // Ten names fit. The next new one is not stored but silences every file from then on.
  if (q.count == kQuietListSize) {
    q.all = true;
    return;
  }
  std::memcpy(q.names[q.count++], n.text, kPosBlockFileNameLen);
}

// These statuses are worth another attempt. None of them is in IsExpected, so one that outlasts
// its retries can still be reported.
bool IsTransient(int16_t status) {
  switch (status) {
    case 2:
    case 54:
    case 81:
    case 84:
    case 85:
    case 88:
    case 95:
      return true;
    default:
      return false;
  }
}

// Outcomes callers handle themselves; they are never reported.
bool IsExpected(int16_t status) {
  switch (status) {
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:
    case 22:
    case 43:
    case 59:
    case 80:
      return true;
    default:
      return false;
  }
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Low byte first, matching StoreChecksum on any host.
uint16_t StoredChecksum(const uint8_t* pb) {
  return static_cast<uint16_t>(pb[kPosBlockChecksum] | (pb[kPosBlockChecksum + 1] << 8));
}

void StoreChecksum(uint8_t* pb) {
  uint16_t sum = PosBlockChecksum(pb);
  pb[kPosBlockChecksum] = static_cast<uint8_t>(sum);
  pb[kPosBlockChecksum + 1] = static_cast<uint8_t>(sum >> 8);
}

// Directory and extension removed, at most 8 characters, zero-padded; byte 138 is 0.
void StoreFileName(uint8_t* pb, const char* path) {
  std::memset(pb + kPosBlockFileName, 0, kPosBlockFileNameLen + 1);
  if (path == nullptr) return;
  std::string base = platform::BaseName(path);
  // Only the last extension goes: "a.b.dat" keeps "a.b", and "ClientDatabase.dat" ends up as
  // "ClientDa".
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  std::memcpy(pb + kPosBlockFileName, base.data(), std::min(base.size(), kPosBlockFileNameLen));
}

// The block's format byte decides. Calls without a block, and formats other than the two named, go
// to the installed function, or to BtrvServiceFunction when there is none.
BtrvServiceFn EngineFor(const uint8_t* pb) {
  BtrvServiceFn fallback =
      Layer().databaseFunction != nullptr ? Layer().databaseFunction : &BtrvServiceFunction;
  if (pb == nullptr) return fallback;
  switch (pb[kPosBlockFormat]) {
    case kFormatRecordManager:
      return &BtrvServiceFunction;
    case kFormatEngine:
      return cbtrvGetFtrvServiceFunction();
    default:
      return fallback;
  }
}

// One attempt: the checks before the call, the call, the bookkeeping after it.
int16_t Attempt(uint16_t op, uint8_t* pb, void* data, uint16_t* dataLength, void* keyBuffer,
                int16_t keyNumber) {
  switch (op) {
    case kOpCreate:
      // Unlike Open, Create does not probe a format, so the format byte the caller left in the
      // block selects the engine.
      if (keyBuffer == nullptr) return kStatusFileNotFound;  // no path
      break;
    case kOpStop:
    case kOpReset:
      break;
    case kOpOpen: {
      if (pb == nullptr) return kStatusFileNotOpen;
      if (keyBuffer == nullptr) return kStatusFileNotFound;  // no path
      int format = kFormatUnknown;
      // The result is not checked: a missing file simply gets a format that leads to the fallback,
      // whose status then tells the caller.
      cbtrvFileFormat(static_cast<const char*>(keyBuffer), &format, nullptr, nullptr);
      pb[kPosBlockFormat] = static_cast<uint8_t>(format);
      break;
    }
    case kOpClose:
      // A zeroed block would fail the checksum test below too; testing it first gives the "not
      // open" status instead of 199.
      if (pb == nullptr || AllZero(pb, kPosBlockChecksum + 2)) return kStatusFileNotOpen;
      [[fallthrough]];
    default:
      if (pb == nullptr) return kStatusFileNotOpen;
      if (PosBlockChecksum(pb) != StoredChecksum(pb)) return kStatusPositionBlockChanged;
      break;
  }

  int16_t status = EngineFor(pb)(op, pb, data, dataLength, keyBuffer, keyNumber);

  if (pb != nullptr) {
    // Zeroing the block makes a second Close stop at the check above without reaching an engine.
    if (op == kOpClose && (status == kStatusOk || status == kStatusFileNotOpen)) {
      std::memset(pb, 0, kPosBlockSize);
    } else {
      // Needed after failures as well, since the engine may have changed the private bytes and the
      // next call would be refused. The early returns above skip this, so a damaged block stays
      // refused.
      StoreChecksum(pb);
      if (op == kOpOpen) StoreFileName(pb, static_cast<const char*>(keyBuffer));
    }
  }
  return status;
}

}  // namespace

uint16_t PosBlockChecksum(const uint8_t* positionBlock) {
  // Starting at 1 gives an all-zero block the sum 1, which cannot match its stored 0.
  unsigned sum = 1;
  for (size_t i = 0; i < kPosBlockPrivate; ++i) sum += positionBlock[i];
  return static_cast<uint16_t>(sum);
}

void ResetCallLayerForTesting() { Layer() = CallLayer(); }

}  // namespace kvw::recmgr

int16_t BtrvEx(uint16_t operation, void* positionBlock, void* data, uint16_t* dataLength,
               void* keyBuffer, int16_t keyNumber, const _tag_BtrvRetry_t* retry) {
  using namespace kvw::recmgr;
  kvw::platform::Env* env = kvw::platform::GetEnv();
  // A copy, so a callback that changes the default does not affect the call in progress.
  const _tag_BtrvRetry_t policy = retry != nullptr ? *retry : Layer().defaultRetry;
  auto* pb = static_cast<uint8_t*>(positionBlock);

  for (;;) {  // one cycle of automatic retries; the callback may ask for another
    const uint32_t start = policy.maxRetries > 0 ? env->TickMs() : 0;
    unsigned attempt = 0;
    int16_t status;
    for (;;) {
      status = Attempt(operation, pb, data, dataLength, keyBuffer, keyNumber);
      if (status == kStatusOk) return kStatusOk;
      // Time is tested before the wait, so a wait may run past the limit. The unsigned difference
      // stays right when the tick counter wraps.
      if (!IsTransient(status) || attempt >= policy.maxRetries || IsQuiet(NameOf(pb)) ||
          env->TickMs() - start > policy.timeLimitMs) {
        break;
      }
      // The third slot serves every later retry.
      uint16_t delay = policy.delayMs[std::min(attempt, 2u)];
      if (delay != 0) env->SleepMs(delay);
      ++attempt;
    }

    if (policy.reportFlag == 0 || (operation == kOpClose && status == kStatusFileNotOpen) ||
        IsExpected(status)) {
      return status;
    }
    FileName name = NameOf(pb);
    if (kvw::Ctx().messageCallback == nullptr || IsQuiet(name)) return status;
    int answer = kvw::ReportMessagef(1, status, 64, "%s Op=%d", name.text, operation);
    // Answers 1 and 4 start a new cycle with a fresh clock and attempt count; 2 and 3 silence the
    // file; any other answer just returns the status.
    if (answer == 1 || answer == 4) continue;
    if (answer == 2 || answer == 3) MakeQuiet(name);
    return status;
  }
}

int cbtrvSetDatabaseServiceFunction(void* /*ignored*/, BtrvServiceFn function) {
  kvw::recmgr::Layer().databaseFunction = function;
  return 1;
}

BtrvServiceFn cbtrvGetCurrentDataBaseServiceFunction() {
  return kvw::recmgr::Layer().databaseFunction;
}

BtrvServiceFn cbtrvGetBtrvServiceFunction() { return &BtrvServiceFunction; }

BtrvServiceFn cbtrvGetFtrvServiceFunction() { return &FtrvServiceFunction; }

// Points at the live record: a change made through it affects later calls that pass no policy.
_tag_BtrvRetry_t* cbtrvGetDefaultRetry() { return &kvw::recmgr::Layer().defaultRetry; }

void cbtrvSetDefaultRetry(const _tag_BtrvRetry_t* retry) {
  if (retry != nullptr) kvw::recmgr::Layer().defaultRetry = *retry;
}

int16_t ResetBtrv() {
  return BtrvEx(kvw::recmgr::kOpReset, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
}
