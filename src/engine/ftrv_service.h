// The engine's service function: the record-manager call interface (operation
// code, position block, data buffer, data length, key buffer, key number) and
// its statuses, served on engine files.
#pragma once

#include <cstdint>

#include "foundation/export.h"

class CFastTrieve;

// The engine's part (the first 128 bytes) of a caller's 256-byte position
// block. In-memory only: it names an object of this process.
struct FtrvPositionBlock {
  CFastTrieve* engine;
  int32_t currentRecord;     // sequence number of the current record
  int16_t currentKey;        // key number of the last successful get
  CFastTrieve* engineCheck;  // the same reference again
};
static_assert(sizeof(FtrvPositionBlock) <= 128);

// Status for every operation code the record-manager interface names; 99
// without a position block, for a block this engine did not open and for
// operations it does not serve. Data buffers shorter than a record give 22
// for gets, steps, insert and update. C linkage, the shape of every service
// function; not exported: callers reach it through the call layer.
extern "C" int16_t FtrvServiceFunction(uint16_t operation, void* positionBlock, void* data,
                                       uint16_t* dataLength, void* keyBuffer, int16_t keyNumber);

namespace kvw::engine {

// The engine object of a position block that this engine opened (and has not
// closed), or null. The conversion of record-manager files writes the slots of
// a freshly created target directly through it.
CFastTrieve* EngineOfPositionBlock(const void* positionBlock);

}  // namespace kvw::engine
