// The three family functions of the flat interface that the print-queue
// header export needs, until the flat interface's own exist: they open a
// family by file number and year, read one print-queue record of a member
// (truncated to the buffer), and release the family without committing.
// Once the flat interface provides KVFlat_GetFamHandle, KVFlat_GetRec and
// KVFlat_ReleaseFamHandle, KVW_FLAT_GetPrintQueueHdr calls those instead and
// this file goes.
#pragma once

#include <cstdint>

class CFamFile;

namespace kvw::pq {

// The family file of the context's data root and tax type; year <= 0 is the
// context's year. Null when no path can be built or the file cannot be loaded.
CFamFile* GetFamilyHandle(int32_t fileNumber, int year);
// Reads the member's record (print-queue records 30 and 40, and 50 into a
// buffer of exactly 100 bytes, may be longer than the buffer: their first
// size bytes are delivered). 1 on success, 0 on failure.
int GetFamilyRecord(CFamFile* handle, int32_t memberId, int recordType, int plan, void* buffer,
                    unsigned size, unsigned* length);
// Deletes the handle without committing.
void ReleaseFamilyHandle(CFamFile* handle);

}  // namespace kvw::pq
