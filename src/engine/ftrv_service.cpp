/*
 * Serves record manager calls, one operation number at a time, against a position block that the
 * caller keeps between calls. Open makes an engine, lists it as live and writes its address into
 * the block; later calls find it there, and Close deletes it. The block also carries the current
 * record and current key, on which relative moves and Delete depend. Such a call checks the block,
 * refreshes the keys for some operations, works on a copy of the block and stores the copy back.
 * Create needs no engine and leaves the block alone.
 */
#include "engine/ftrv_service.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/fast_trieve.h"
#include "engine/report.h"

namespace eng = kvw::engine;

namespace {

// Open and Close zero this many bytes, so the caller's block must be at least this long.
constexpr int kEngineBytes = 128;

// Engines opened by this process and not yet closed: a position block is
// trusted only when it names one of them, so a stale or damaged block is
// refused instead of followed.
std::vector<CFastTrieve*>& LiveEngines() {
  // The list is allocated once and never freed, so it can still be used while other static objects
  // are being destroyed at exit.
  static std::vector<CFastTrieve*>* engines = new std::vector<CFastTrieve*>;
  return *engines;
}

// Only the address is compared; the engine is not read, so a pointer to a deleted one can be asked
// about.
bool IsLive(const CFastTrieve* engine) {
  const auto& live = LiveEngines();
  return std::find(live.begin(), live.end(), engine) != live.end();
}

// Copied bytewise because the caller's block is plain memory that need not be aligned for the
// struct.
FtrvPositionBlock LoadBlock(const void* positionBlock) {
  FtrvPositionBlock b;
  std::memcpy(&b, positionBlock, sizeof b);
  return b;
}

void StoreBlock(void* positionBlock, const FtrvPositionBlock& b) {
  std::memcpy(positionBlock, &b, sizeof b);
}

// Returns null, which the service calls turn into 99, unless both stored pointers agree and the
// list knows the address. The list is searched last, and the engine itself is not touched. The
// block pointer must not be null.
CFastTrieve* CheckedEngine(const void* positionBlock) {
  FtrvPositionBlock b = LoadBlock(positionBlock);
  if (b.engine == nullptr || b.engine != b.engineCheck || !IsLive(b.engine)) return nullptr;
  return b.engine;
}

// The writes bring the keys up to date themselves, under the write lock, which
// is the only moment that counts for their checks: a refresh before would be
// done again there.
bool RefreshesFirst(uint16_t operation) {
  switch (operation) {
    case eng::kOpGetEqual:
    case eng::kOpGetGreaterOrEqual:
    case eng::kOpGetLessOrEqual:
    case eng::kOpGetFirst:
    case eng::kOpGetLast:
    case eng::kOpStepFirst:
    case eng::kOpStepLast:
    case eng::kOpGetKeyOnly:
      return true;
    default:
      // Relative moves, Get Direct and the no-wait form of Get Key Only land here too: they use
      // the keys as they stand in memory.
      return false;
  }
}

int16_t Status(int code) { return static_cast<int16_t>(code); }

// A missing length counts as too short; a buffer longer than the record is accepted.
bool HoldsRecord(const CFastTrieve& engine, const uint16_t* dataLength) {
  return dataLength != nullptr && *dataLength >= engine.RecordLength();
}

int16_t Open(void* positionBlock, const void* keyBuffer, int16_t keyNumber) {
  // Cleared first, so that running out of memory below leaves a block without an engine, which
  // later calls refuse.
  std::memset(positionBlock, 0, kEngineBytes);
  CFastTrieve* engine = new (std::nothrow) CFastTrieve;
  if (engine == nullptr) return 99;
  try {
    LiveEngines().push_back(engine);
  } catch (const std::bad_alloc&) {
    // The engine did not get into the list, so no Close could reach it; it must be freed here.
    delete engine;
    return 99;
  }
  FtrvPositionBlock b = {};
  b.engine = b.engineCheck = engine;
  // The block is stored before Initialize runs. When Initialize fails, the engine therefore stays
  // listed and reachable, and the caller must still call Close to free it.
  StoreBlock(positionBlock, b);
  const char* path = static_cast<const char*>(keyBuffer);
  if (path == nullptr) path = "";
  return Status(engine->Initialize(path, "FTKVLYN", keyNumber, 2000));
}

// Key number -1 keeps an existing file; any other replaces it.
int16_t Create(const void* data, const uint16_t* dataLength, const void* keyBuffer,
               int16_t keyNumber) {
  FastTrieveFileSpec spec;
  // A missing length is passed as 0, which the builder answers with -1 before it reads any data.
  int rc = BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(
      data, dataLength != nullptr ? *dataLength : 0u, &spec);
  if (rc != 0) return Status(rc);
  const char* path = static_cast<const char*>(keyBuffer);
  return Status(eng::CreateDataFile(path, spec, keyNumber == -1));
}

int16_t Close(void* positionBlock) {
  CFastTrieve* engine = CheckedEngine(positionBlock);
  if (engine == nullptr) return 99;
  auto& live = LiveEngines();
  // The engine leaves the list before it is deleted, so another copy of the block is refused from
  // then on. The search cannot miss, since CheckedEngine has just found the same address.
  live.erase(std::find(live.begin(), live.end(), engine));
  delete engine;
  std::memset(positionBlock, 0, kEngineBytes);
  return 0;
}

// Finds an entry through the key's index, reads its record into data and makes it current. The
// data buffer must hold a whole record even where it also brings in a record number or percentage.
// The current record and key change only when both the search and the read succeed.
int16_t KeyedGet(CFastTrieve& engine, FtrvPositionBlock& b, uint16_t operation, void* data,
                 uint16_t* dataLength, void* keyBuffer, int16_t keyNumber) {
  if (!engine.IsValidKeyNumber(keyNumber)) return 6;
  if (data == nullptr || !HoldsRecord(engine, dataLength)) return 22;
  int32_t seq = 0;
  if (operation == eng::kOpGetDirect) {
    // Needed besides the record length check: a record of 2 bytes would pass that one with a
    // buffer too short for the 4-byte number.
    if (*dataLength < 4) return 22;
    std::memcpy(&seq, data, sizeof seq);
  } else if (operation == eng::kOpGetByPercentage) {
    if (*dataLength < 2) return 22;
    uint16_t percent;
    std::memcpy(&percent, data, sizeof percent);
    seq = percent;
  }
  *dataLength = 0;
  CKeyIndex* index = engine.GetKeyIndex(keyNumber);
  // seq carries the record number or percentage in and the sequence number of the entry found out.
  int rc = index->Find(operation, keyBuffer, &seq, false);
  if (rc != 0) return Status(rc);
  rc = engine.ReadSlot(data, seq);
  // The key buffer gets the record's key, or without one (a failed read, the
  // extra key) the key of the entry found.
  const bool recordKey =
      rc == 0 && keyNumber < engine.NumberOfKeys() && engine.Header().keys[keyNumber].position > 0;
  // A key past the file's own keys has no descriptor, so the comparison with NumberOfKeys must
  // come before the header lookup.
  if (recordKey) {
    engine.CopyRecordKey(keyNumber, data, keyBuffer);
  } else {
    index->CopyCursorKey(keyBuffer);
  }
  // The length was set to 0 before the search, so a failed call reports no bytes.
  if (rc == 0) {
    *dataLength = static_cast<uint16_t>(engine.RecordLength());
    b.currentRecord = seq;
    b.currentKey = keyNumber;
    return 0;
  }
  // A failed search has already returned, so this 9 comes from reading the slot: the index had a
  // last entry but its record could not be read. It is reported and turned into 4, while a 9 from
  // the search itself goes back unchanged.
  if (rc == 9 && operation == eng::kOpGetLast && keyNumber == engine.SequenceKeyIndex()) {
    eng::Report(2, "GetLast bad: gives ret=9 on non-empty db");
    return 4;
  }
  return Status(rc);
}

// Moves by sequence number instead of by key. The current key stays as it was, and a failed step
// leaves the current record in place with a length of 0.
int16_t Step(CFastTrieve& engine, FtrvPositionBlock& b, uint16_t operation, void* data,
             uint16_t* dataLength) {
  if (data == nullptr || !HoldsRecord(engine, dataLength)) return 22;
  *dataLength = 0;
  int32_t seq = 0;
  int rc;
  switch (operation) {
    case eng::kOpStepFirst:
      rc = engine.StepUp(data, 1, &seq);
      break;
    case eng::kOpStepNext:
      // Widened before adding, so the highest 32-bit number does not overflow. After record 7 the
      // search upward starts at 8.
      rc = engine.StepUp(data, int64_t{b.currentRecord} + 1, &seq);
      break;
    case eng::kOpStepLast:
      // From the highest record there is, which is the record count only
      // when no sequence number was ever left out.
      rc = engine.StepDown(data, engine.HighestSequence(), &seq);
      break;
    default:
      // Serve sends four step operations here, so this case is Step Previous.
      rc = engine.StepDown(data, int64_t{b.currentRecord} - 1, &seq);
      break;
  }
  if (rc != 0) return Status(rc);
  b.currentRecord = seq;
  *dataLength = static_cast<uint16_t>(engine.RecordLength());
  return 0;
}

int16_t Serve(CFastTrieve& engine, FtrvPositionBlock& b, uint16_t operation, void* data,
              uint16_t* dataLength, void* keyBuffer, int16_t keyNumber) {
  auto* bytes = static_cast<unsigned char*>(data);
  switch (operation) {
    case eng::kOpInsert:
      if (data == nullptr || !HoldsRecord(engine, dataLength)) return 22;
      return Status(engine.InsertRecord(data));
    case eng::kOpUpdate:
      if (data == nullptr || !HoldsRecord(engine, dataLength)) return 22;
      // The engine gets just the record's bytes; the current record is not passed and does not
      // choose what is updated.
      return Status(engine.UpdateRecord(data));
    case eng::kOpDelete:
      // The current record keeps its number after the delete, so a following Step Next goes on
      // from there.
      return Status(engine.DeleteRecordFromFile(b.currentRecord));
    case eng::kOpGetEqual:
    case eng::kOpGetGreaterOrEqual:
    case eng::kOpGetLessOrEqual:
    case eng::kOpGetFirst:
    case eng::kOpGetLast:
    case eng::kOpGetDirect:
      return KeyedGet(engine, b, operation, data, dataLength, keyBuffer, keyNumber);
    case eng::kOpGetNext:
    case eng::kOpGetPrevious:
    case eng::kOpGetByPercentage:
      // A relative move makes sense only in the index where the last successful keyed get left
      // off, so another key number is refused with 7.
      if (keyNumber != b.currentKey) return 7;
      return KeyedGet(engine, b, operation, data, dataLength, keyBuffer, keyNumber);
    case eng::kOpStat: {
      // Ten bytes are needed because the record length goes to bytes 0..1 and the record count to
      // bytes 6..9; bytes 2..5 are left as they were.
      if (data == nullptr || dataLength == nullptr || *dataLength < 10) return 22;
      const int16_t length = static_cast<int16_t>(engine.RecordLength());
      const uint32_t records = engine.GetKeyIndex(engine.SequenceKeyIndex())->Count();
      std::memcpy(bytes, &length, sizeof length);
      std::memcpy(bytes + 6, &records, sizeof records);
      return 0;
    }
    case eng::kOpGetPosition:
      if (data == nullptr || (dataLength != nullptr && *dataLength < 4)) return 22;
      // These four bytes are the record number in the form Get Direct reads from its data buffer.
      std::memcpy(bytes, &b.currentRecord, sizeof b.currentRecord);
      return 0;
    case eng::kOpStepNext:
    case eng::kOpStepFirst:
    case eng::kOpStepLast:
    case eng::kOpStepPrevious:
      return Step(engine, b, operation, data, dataLength);
    case eng::kOpFindPercentage: {
      if (keyNumber != b.currentKey) return 7;
      if (!engine.IsValidKeyNumber(keyNumber)) return 6;
      if (data == nullptr || dataLength == nullptr || *dataLength < 2) return 22;
      CKeyIndex* index = engine.GetKeyIndex(keyNumber);
      // Taken as 64 bits so that the product with 10000 cannot overflow. Cursor index 25 among 200
      // entries gives 25 * 10000 / 200 = 1250.
      const uint64_t n = index->Count();
      // An empty index has no position: it reads as 0.
      const uint16_t percent =
          n == 0 ? 0 : static_cast<uint16_t>(uint64_t{index->CursorIndex()} * 10000u / n);
      std::memcpy(bytes, &percent, sizeof percent);
      return 0;
    }
    case eng::kOpGetKeyOnly:
    case eng::kOpGetKeyOnlyNoWait: {
      if (!engine.IsValidKeyNumber(keyNumber)) return 6;
      int32_t seq = 0;
      // The sequence number found is dropped: the block's current record and key do not follow
      // this search.
      return Status(engine.GetKeyIndex(keyNumber)->Find(eng::kOpGetEqual, keyBuffer, &seq));
    }
    case eng::kOpGetNextKeyOnly:
    case eng::kOpGetPreviousKeyOnly: {
      // Get Next or Previous without the record: the key buffer receives the
      // entry's key and the entry becomes the current record; no slot is read.
      if (keyNumber != b.currentKey) return 7;
      if (!engine.IsValidKeyNumber(keyNumber)) return 6;
      int32_t seq = 0;
      int rc = engine.GetKeyIndex(keyNumber)->Find(
          operation == eng::kOpGetNextKeyOnly ? eng::kOpGetNext : eng::kOpGetPrevious, keyBuffer,
          &seq);
      // The current key needs no update, since it was checked to equal keyNumber above.
      if (rc == 0) b.currentRecord = seq;
      return Status(rc);
    }
    case eng::kOpClearExtraKeyItems:
      engine.ClearExtraKeyItems();
      return 0;
    case eng::kOpAddExtraKeyItem: {
      if (keyBuffer == nullptr) return -1;
      int32_t recordNumber;
      // The key buffer supplies the record number here, and the data buffer the bytes of the key
      // item.
      std::memcpy(&recordNumber, keyBuffer, sizeof recordNumber);
      return Status(
          engine.AddExtraKeyItem(recordNumber, data, dataLength != nullptr ? *dataLength : 0u));
    }
    default:
      return 99;
  }
}

}  // namespace

int16_t FtrvServiceFunction(uint16_t operation, void* positionBlock, void* data,
                            uint16_t* dataLength, void* keyBuffer, int16_t keyNumber) {
  if (positionBlock == nullptr) return 99;
  // These three come before the engine check: Open makes the engine, Create needs none, and Close
  // checks the block itself.
  switch (operation) {
    case eng::kOpOpen:
      return Open(positionBlock, keyBuffer, keyNumber);
    case eng::kOpCreate:
      return Create(data, dataLength, keyBuffer, keyNumber);
    case eng::kOpClose:
      return Close(positionBlock);
    default:
      break;
  }
  CFastTrieve* engine = CheckedEngine(positionBlock);
  if (engine == nullptr) return 99;
  if (RefreshesFirst(operation)) {
    int rc = engine->RefreshKeysFromChangeLog();
    // When the change log cannot bring the keys up to date, they are rebuilt from the file, and
    // the rebuild's result alone decides.
    if (rc != 0) rc = engine->BuildKeysByFileTraversal();
    if (rc != 0) return Status(rc);
  }
  // An object whose open failed stays until Close; it has no file to serve.
  if (!engine->IsOpen()) return 3;
  FtrvPositionBlock b = LoadBlock(positionBlock);
  int16_t status = Serve(*engine, b, operation, data, dataLength, keyBuffer, keyNumber);
  // Stored after a failure as well; the operations change the copy only where they succeed.
  StoreBlock(positionBlock, b);
  return status;
}

namespace kvw::engine {

// The engine still belongs to the position block: Close deletes it, so the pointer must not be
// used after that.
CFastTrieve* EngineOfPositionBlock(const void* positionBlock) {
  return positionBlock != nullptr ? CheckedEngine(positionBlock) : nullptr;
}

}  // namespace kvw::engine
