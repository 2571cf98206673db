// The single gate of every record-manager call: BtrvEx guards the caller's
// position block with a checksum, sends each call to the engine that serves the
// file's format (external record manager, own engine or the application's
// database service function), retries transient failures and reports the rest
// to the message callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/export.h"
#include "recmgr/file_format.h"
#include "recmgr/service_function.h"

// Retry policy of a call (14 bytes, little-endian).
struct _tag_BtrvRetry_t {
  uint16_t reserved;     // 0
  uint16_t timeLimitMs;  // automatic retries stop this long after the first attempt
  uint16_t maxRetries;   // automatic retries after the first attempt
  uint16_t delayMs[3];   // before retry 1, retry 2, retry 3 and every later one
  uint8_t reportFlag;    // nonzero: unexpected failures go to the message callback
  uint8_t reserved2;
};
static_assert(sizeof(_tag_BtrvRetry_t) == 14);
static_assert(offsetof(_tag_BtrvRetry_t, timeLimitMs) == 2);
static_assert(offsetof(_tag_BtrvRetry_t, maxRetries) == 4);
static_assert(offsetof(_tag_BtrvRetry_t, delayMs) == 6);
static_assert(offsetof(_tag_BtrvRetry_t, reportFlag) == 12);
static_assert(offsetof(_tag_BtrvRetry_t, reserved2) == 13);

namespace kvw::recmgr {

// (Sum of the 128 private bytes + 1) mod 65,536.
uint16_t PosBlockChecksum(const uint8_t* positionBlock);

// Tests only: the default retry record back to its load-time values, the quiet
// list emptied and the database service function removed.
void ResetCallLayerForTesting();

}  // namespace kvw::recmgr

// The gate. retry may be null (the process default is used).
KVW_API int16_t BtrvEx(uint16_t operation, void* positionBlock, void* data, uint16_t* dataLength,
                       void* keyBuffer, int16_t keyNumber, const _tag_BtrvRetry_t* retry);

// Installs the application's database service function (null removes it); the
// first argument is not used. Returns 1.
KVW_API int cbtrvSetDatabaseServiceFunction(void* ignored, BtrvServiceFn function);
KVW_API BtrvServiceFn cbtrvGetCurrentDataBaseServiceFunction();
KVW_API BtrvServiceFn cbtrvGetBtrvServiceFunction();
KVW_API BtrvServiceFn cbtrvGetFtrvServiceFunction();

// The process-wide default retry record.
KVW_API _tag_BtrvRetry_t* cbtrvGetDefaultRetry();
KVW_API void cbtrvSetDefaultRetry(const _tag_BtrvRetry_t* retry);

// Reset (28) without a position block.
KVW_API int16_t ResetBtrv();
