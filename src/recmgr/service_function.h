// The call interface shared by every record manager the system reaches: the
// shape of a service function, its operation codes, the statuses the call layer
// acts on and the layout of the caller's 256-byte position block.
#pragma once

#include <cstddef>
#include <cstdint>

// A record-manager service function: operation, position block, data buffer,
// data length (in: buffer size, out: bytes returned), key buffer, key number;
// 0 or a status.
typedef int16_t (*BtrvServiceFn)(uint16_t operation, void* positionBlock, void* data,
                                 uint16_t* dataLength, void* keyBuffer, int16_t keyNumber);

namespace kvw::recmgr {

// Operation codes of the record-manager call interface.
inline constexpr uint16_t kOpOpen = 0;
inline constexpr uint16_t kOpClose = 1;
inline constexpr uint16_t kOpInsert = 2;
inline constexpr uint16_t kOpUpdate = 3;
inline constexpr uint16_t kOpDelete = 4;
inline constexpr uint16_t kOpGetEqual = 5;
inline constexpr uint16_t kOpGetNext = 6;
inline constexpr uint16_t kOpGetPrevious = 7;
inline constexpr uint16_t kOpGetGreaterOrEqual = 9;
inline constexpr uint16_t kOpGetLessOrEqual = 11;
inline constexpr uint16_t kOpGetFirst = 12;
inline constexpr uint16_t kOpGetLast = 13;
inline constexpr uint16_t kOpCreate = 14;
inline constexpr uint16_t kOpStat = 15;
inline constexpr uint16_t kOpGetPosition = 22;
inline constexpr uint16_t kOpGetDirect = 23;
inline constexpr uint16_t kOpStepNext = 24;
inline constexpr uint16_t kOpStop = 25;
inline constexpr uint16_t kOpReset = 28;
inline constexpr uint16_t kOpStepFirst = 33;
inline constexpr uint16_t kOpStepLast = 34;
inline constexpr uint16_t kOpStepPrevious = 35;
inline constexpr uint16_t kOpGetByPercentage = 44;
inline constexpr uint16_t kOpFindPercentage = 45;
inline constexpr uint16_t kOpGetEqualKeyOnly = 55;
inline constexpr uint16_t kOpGetNextKeyOnly = 56;
inline constexpr uint16_t kOpClearExtraKeyItems = 98;
inline constexpr uint16_t kOpAddExtraKeyItem = 99;

// Statuses this layer produces or acts on.
inline constexpr int16_t kStatusOk = 0;
inline constexpr int16_t kStatusFileNotOpen = 3;
inline constexpr int16_t kStatusKeyNotFound = 4;
inline constexpr int16_t kStatusDuplicateKey = 5;
inline constexpr int16_t kStatusKeyNumberDiffers = 7;
inline constexpr int16_t kStatusInvalidPositioning = 8;
inline constexpr int16_t kStatusEndOfFile = 9;
inline constexpr int16_t kStatusFileNotFound = 12;
// The external record manager could not be loaded (or has no call entry).
inline constexpr int16_t kStatusRecordManagerInactive = 20;
inline constexpr int16_t kStatusBufferTooShort = 22;
inline constexpr int16_t kStatusConflict = 80;
inline constexpr int16_t kStatusPositionBlockChanged = 199;

// The 256-byte position block the caller owns.
constexpr size_t kPosBlockSize = 256;
constexpr size_t kPosBlockPrivate = 128;   // the engine's own bytes
constexpr size_t kPosBlockChecksum = 128;  // 2 bytes, checksum of the private bytes
constexpr size_t kPosBlockFileName = 130;  // 8 characters of the base name, then a 0 at 138
constexpr size_t kPosBlockFileNameLen = 8;
constexpr size_t kPosBlockFormat = 151;  // file format code, chooses the engine

// File format codes of cbtrvFileFormat.
constexpr int kFormatUnknown = 0;
constexpr int kFormatOldRecordManager = 1;
constexpr int kFormatRecordManager = 2;
constexpr int kFormatEngine = 4;
constexpr int kFormatCannotOpen = -1;
constexpr int kFormatMissing = -2;

}  // namespace kvw::recmgr
