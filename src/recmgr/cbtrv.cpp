/*
 * Turns the methods of a file handle into BtrvEx calls on one position block. Calls that use a key
 * go through ApiEx, which chooses the key buffer, notes the key state and hands over to Call; Stat
 * and Get Position go straight to Call so that this state survives them. GetFixedNext relies on
 * that state to decide whether it can go on from the handle's current record or must position
 * again. Writes and removals look the record up before they change it and repeat the whole round
 * on a conflict. An Init has to come first, since without a position block a call answers 3.
 */
#include "recmgr/cbtrv.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace kvw::recmgr;

constexpr int kSecurityKey = -1;
constexpr int kStatusSecurityRecord = 998;
constexpr int kStatusBadStepOperation = 99;
// Counts calls in all, the first one included, so a lasting conflict costs five rounds and not
// six.
constexpr int kConflictAttempts = 5;
constexpr int16_t kOpenModeUnset = -99;
constexpr int kOpenModeOpening = -9999;
// Doubles as the mark of ownership: Release neither closes nor frees a block held in this mode.
constexpr int kOpenModeAttached = 98;
constexpr size_t kKeyBufferSize = 256;

// A look-up that must find the whole record uses a buffer of the largest length
// the call interface can state, so the own engine (which answers 22 for a
// shorter buffer without looking anything up) always looks, and no record of
// any file can be longer than the buffer.
constexpr unsigned kWholeRecord = 0xFFFF;

// The bytes are left uninitialised, and a failed allocation gives null instead of an exception,
// which the callers turn into a status.
std::unique_ptr<uint8_t[]> WholeRecordBuffer() {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kWholeRecord]);
}

// Assembles the value byte by byte, low byte first, so p needs no alignment: 10 27 00 00 (hex)
// gives 10000.
int32_t Get32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) |
                              (static_cast<uint32_t>(b[3]) << 24));
}

void Put32(void* p, int32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  auto u = static_cast<uint32_t>(v);
  // The shifts work on the unsigned copy, so a negative key is stored well defined: -1 becomes
  // four bytes of FF.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
}

// A zeroed key buffer of the usual size holding a 4-byte key value, for calls
// that must not disturb the object's own key buffer.
struct KeyScratch {
  uint8_t bytes[kKeyBufferSize] = {};
  KeyScratch() = default;
  explicit KeyScratch(int32_t key) { Put32(bytes, key); }
};

// For callers that count a truncated record as found; statuses other than 22 pass through
// unchanged.
int OkIf22(int status) { return status == kStatusBufferTooShort ? kStatusOk : status; }

// Clamps where a plain cast would wrap: 70000 becomes 65535, not 4464.
uint16_t Narrow(unsigned size) { return static_cast<uint16_t>(std::min(size, 0xFFFFu)); }

}  // namespace

// ---- CBtrv

CBtrv::CBtrv()
    : m_keyBuffer(),
      m_internalKey(false),
      m_lastKeyNumber(9999),
      m_pPosBlk(nullptr),
      m_openMode(kOpenModeUnset),
      m_allowWriteSecurityRec(false) {}

CBtrv::~CBtrv() { Release(); }

// Leaves m_openMode as it was; the Init that calls this sets the new mode afterwards. Without a
// block it does nothing, so it can run on a handle that was not opened.
void CBtrv::Release() {
  if (m_pPosBlk == nullptr) return;
  if (m_openMode != kOpenModeAttached) {
    // The close needs the position block, so it comes before the delete. A block whose open failed
    // is closed too, because its mode is -9999 and not 98.
    ApiEx(kOpClose, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr);
    delete[] m_pPosBlk;
  }
  m_pPosBlk = nullptr;
}

int CBtrv::Init(const char* path, int mode, const _tag_BtrvRetry_t* retry,
                const _tag_BtrvRetry_t* writeRetry, const _tag_BtrvRetry_t* readRetry,
                const _tag_BtrvRetry_t* spareRetry) {
  // The open runs before the copies are replaced. On a second Init the close of the former file,
  // and an open with a null retry, therefore still see the earlier read record.
  int status = Init(path, mode, retry);
  auto copy = [](const _tag_BtrvRetry_t* r) {
    // A null argument clears the copy of an earlier Init. The copies are taken even when the open
    // failed.
    return r != nullptr ? std::make_unique<_tag_BtrvRetry_t>(*r) : nullptr;
  };
  m_pWriteRetry = copy(writeRetry);
  m_pReadRetry = copy(readRetry);
  m_pSpareRetry = copy(spareRetry);
  return status;
}

int CBtrv::Init(const char* path, int mode, const _tag_BtrvRetry_t* retry) {
  Release();  // a second Init closes the file of the first
  // Stays in place unless the open succeeds, which is how GetOpenMode tells a failed open.
  m_openMode = kOpenModeOpening;
  m_pPosBlk = new (std::nothrow) uint8_t[kPosBlockSize]();
  if (m_pPosBlk == nullptr) return kStatusInvalidPositioning;
  // The path travels in the key buffer; a copy of at least the key buffer's
  // size keeps the caller's text untouched and never short.
  std::string text = path != nullptr ? path : "";
  // A path of 20 characters gets 256 bytes, one of 300 gets 301; the rest is zero, so the text is
  // terminated in both cases.
  std::vector<char> key(std::max(text.size() + 1, kKeyBufferSize), '\0');
  std::memcpy(key.data(), text.data(), text.size());
  uint8_t owner[1] = {0};
  // The open mode travels as the key number, so it also lands in m_lastKeyNumber. As the key
  // buffer is not the object's own, m_internalKey becomes false and a first GetFixedNext will
  // position explicitly.
  int status = ApiEx(kOpOpen, owner, sizeof owner, nullptr, key.data(), static_cast<int16_t>(mode),
                     nullptr, retry);
  if (status == kStatusOk) m_openMode = mode;
  return status;
}

int CBtrv::Init(void* positionBlock) {
  Release();
  // The pointer is kept, not copied: both handles work on the same block, and the owner must keep
  // it alive for as long as this handle makes calls. A null block leaves the handle answering 3.
  m_pPosBlk = static_cast<uint8_t*>(positionBlock);
  m_openMode = kOpenModeAttached;
  return kStatusOk;
}

int16_t CBtrv::Call(uint16_t operation, void* data, unsigned dataSize, unsigned* length,
                    void* keyBuffer, int16_t keyNumber, const _tag_BtrvRetry_t* retry) {
  // Cleared before the first check, so a caller that ignores the status does not read a stale
  // length.
  if (length != nullptr) *length = 0;
  if (m_pPosBlk == nullptr) return kStatusFileNotOpen;
  // The read record may be null as well; BtrvEx then receives a null retry.
  if (retry == nullptr) retry = m_pReadRetry.get();
  // Goes in as the room offered and comes back as the length returned, hence a local variable.
  uint16_t size = Narrow(dataSize);
  int16_t status = BtrvEx(operation, m_pPosBlk, data, &size, keyBuffer, keyNumber, retry);
  if (length != nullptr && (status == kStatusOk || status == kStatusBufferTooShort)) {
    *length = size;
  }
  return status;
}

int16_t CBtrv::ApiEx(uint16_t operation, void* data, unsigned dataSize, unsigned* length,
                     void* keyBuffer, int16_t keyNumber, int32_t* position,
                     const _tag_BtrvRetry_t* retry) {
  if (length != nullptr) *length = 0;
  if (m_pPosBlk == nullptr) return kStatusFileNotOpen;
  // The key state is noted before the call, so a call that fails changes it too; only the early
  // return above leaves it alone.
  m_internalKey = keyBuffer == nullptr;
  if (keyBuffer == nullptr) keyBuffer = m_keyBuffer;
  m_lastKeyNumber = keyNumber;
  int16_t status = Call(operation, data, dataSize, length, keyBuffer, keyNumber, retry);
  if ((status == kStatusOk || status == kStatusBufferTooShort) && position != nullptr) {
    // This status replaces the first one: a 22 becomes 0 when a position was asked for and Get
    // Position succeeds.
    return CurrentPosition(position);
  }
  return status;
}

int16_t CBtrv::CurrentPosition(int32_t* position) {
  uint8_t buffer[4] = {};
  // The default retry is named explicitly because Call would replace a null one with the read
  // record. On failure *position keeps its value, which GetFixedNext depends on.
  int16_t status =
      Call(kOpGetPosition, buffer, sizeof buffer, nullptr, nullptr, 0, cbtrvGetDefaultRetry());
  if (status == kStatusOk) *position = Get32(buffer);
  return status;
}

void CBtrv::LoadOwnKey(int32_t key) {
  // Clearing first removes what a longer key left behind: key 1 gives 01 00 00 00 followed by 252
  // zero bytes.
  std::memset(m_keyBuffer, 0, sizeof m_keyBuffer);
  Put32(m_keyBuffer, key);
}

int CBtrv::Read(void* data, unsigned size, unsigned* length, const char* key, int32_t* position) {
  // A null key searches with whatever m_keyBuffer holds. A given key loses its const because the
  // key of the record found is written back into it.
  return ApiEx(kOpGetEqual, data, size, length, const_cast<char*>(key), 0, position, nullptr);
}

int CBtrv::Read(void* data, unsigned size, unsigned* length, int32_t key, int32_t* position) {
  // Searching with the object's own buffer lets a following GetFixedNext along key 0 continue
  // without positioning again.
  LoadOwnKey(key);
  return ApiEx(kOpGetEqual, data, size, length, nullptr, 0, position, nullptr);
}

int CBtrv::Access(int32_t key) {
  uint8_t data[kKeyBufferSize];
  // The scratch key leaves m_keyBuffer alone, but m_internalKey turns false, so a later
  // GetFixedNext positions again.
  KeyScratch k(key);
  return ApiEx(kOpGetEqualKeyOnly, data, sizeof data, nullptr, k.bytes, 0, nullptr, nullptr);
}

int CBtrv::Insert(const void* data, unsigned length, int32_t key) {
  if (!m_allowWriteSecurityRec && key == kSecurityKey) return kStatusSecurityRecord;
  int status = kStatusConflict;
  for (int i = 0; i < kConflictAttempts && status == kStatusConflict; ++i) {
    // Loaded anew for each attempt, because a call may write to the key buffer. A status other
    // than 80 ends the loop at once.
    LoadOwnKey(key);
    status = ApiEx(kOpInsert, const_cast<void*>(data), length, nullptr, nullptr, 0, nullptr,
                   m_pWriteRetry.get());
  }
  return status;
}

int CBtrv::Write(const void* data, unsigned length, const char* key) {
  const void* k = key != nullptr ? static_cast<const void*>(key) : m_keyBuffer;
  // Reads four bytes of the key, so a text key must have at least that many; one that begins with
  // four FF bytes counts as the security record. A null key means the value already in
  // m_keyBuffer.
  if (!m_allowWriteSecurityRec && Get32(k) == kSecurityKey) return kStatusSecurityRecord;
  return WriteImpl(data, length, const_cast<void*>(k));
}

int CBtrv::Write(const void* data, unsigned length, int32_t key) {
  KeyScratch k(key);
  return WriteImpl(data, length, k.bytes);
}

// Insert or update by key 0. Update acts on the current record, so it follows
// only a look-up that found this record.
int CBtrv::WriteImpl(const void* data, unsigned length, void* keyBuffer) {
  std::unique_ptr<uint8_t[]> found = WholeRecordBuffer();
  if (found == nullptr) return kStatusInvalidPositioning;
  int status = kStatusConflict;
  for (int pass = 0; pass < kConflictAttempts; ++pass) {
    // Each pass looks up again, since after a conflict the record may have appeared or gone. For
    // example, 4 and then 80 from the insert can be followed by 0 and an update.
    status = ApiEx(kOpGetEqual, found.get(), kWholeRecord, nullptr, keyBuffer, 0, nullptr, nullptr);
    if (status == kStatusOk || status == kStatusBufferTooShort) {
      status = ApiEx(kOpUpdate, const_cast<void*>(data), length, nullptr, keyBuffer, 0, nullptr,
                     m_pWriteRetry.get());
    } else if (status == kStatusKeyNotFound) {
      status = ApiEx(kOpInsert, const_cast<void*>(data), length, nullptr, keyBuffer, 0, nullptr,
                     m_pWriteRetry.get());
    }
    // Success and errors other than a conflict leave here, including a look-up status that allowed
    // neither update nor insert.
    if (status != kStatusConflict) return status;
  }
  return status;
}

int CBtrv::Remove(const char* key, const _tag_BtrvRetry_t* retry) {
  // A null key stays null, so ApiEx falls back to m_keyBuffer.
  return RemoveImpl(key != nullptr ? const_cast<char*>(key) : nullptr, retry);
}

int CBtrv::Remove(int32_t key, const _tag_BtrvRetry_t* retry) {
  KeyScratch k(key);
  return Remove(reinterpret_cast<const char*>(k.bytes), retry);
}

// Delete acts on the current record, so it follows only a look-up that found
// this record.
int CBtrv::RemoveImpl(void* keyBuffer, const _tag_BtrvRetry_t* retry) {
  std::unique_ptr<uint8_t[]> found = WholeRecordBuffer();
  if (found == nullptr) return kStatusInvalidPositioning;
  // A given retry record serves the look-up as well as the delete.
  const _tag_BtrvRetry_t* readRetry = retry != nullptr ? retry : m_pReadRetry.get();
  // Without a given record the two steps differ: the look-up waits as a read does, the delete as a
  // write does.
  const _tag_BtrvRetry_t* deleteRetry = retry != nullptr ? retry : m_pWriteRetry.get();
  int status = kStatusConflict;
  for (int pass = 0; pass < kConflictAttempts; ++pass) {
    status =
        ApiEx(kOpGetEqual, found.get(), kWholeRecord, nullptr, keyBuffer, 0, nullptr, readRetry);
    // 22 still means found. A 4 skips the delete and is returned below as the result.
    if (status == kStatusOk || status == kStatusBufferTooShort) {
      status = ApiEx(kOpDelete, nullptr, 0, nullptr, keyBuffer, 0, nullptr, deleteRetry);
    }
    if (status != kStatusConflict) return status;
  }
  return status;
}

// ---- CBtrvEx

CBtrvEx::CBtrvEx() : m_fixedRecordLen(0) { m_lastKeyNumber = 0; }

int16_t CBtrvEx::Stat(uint8_t (&buffer)[514]) {
  std::memset(buffer, 0, sizeof buffer);
  KeyScratch key;  // the record manager may put a file name there
  // Going through Call with a scratch key keeps both m_keyBuffer and the key state, so learning
  // the length in the middle of a walk does not disturb it.
  return Call(kOpStat, buffer, sizeof buffer, nullptr, key.bytes, 0, nullptr);
}

int16_t CBtrvEx::LearnFixedRecordLen() {
  // 0 stands for unknown, so a failed attempt is made again on the next need, while a known length
  // costs no call.
  if (m_fixedRecordLen != 0) return kStatusOk;
  uint8_t stat[514];
  int16_t status = Stat(stat);
  // On 22 the record manager returned the start of its answer, which holds the length.
  if (status == kStatusOk || status == kStatusBufferTooShort) {
    // Low byte first: 20 00 (hex) gives 32.
    m_fixedRecordLen = static_cast<uint16_t>(stat[0] | (stat[1] << 8));
  }
  if (m_fixedRecordLen != 0) return kStatusOk;
  // Never call with a length of 0: the own engine would answer 22, which the
  // fixed helpers take for success.
  return status != kStatusOk ? status : kStatusBufferTooShort;
}

bool CBtrvEx::VerifyFixed() { return LearnFixedRecordLen() == kStatusOk; }

uint16_t CBtrvEx::GetFixedRecordLen() {
  LearnFixedRecordLen();
  return static_cast<uint16_t>(m_fixedRecordLen);
}

int32_t CBtrvEx::GetRecordCount() {
  uint8_t stat[514];
  // Here 22 counts as a failure, unlike in LearnFixedRecordLen. A result of 0 can mean an empty
  // file or a failed Stat.
  return Stat(stat) == kStatusOk ? Get32(stat + 6) : 0;
}

int CBtrvEx::ReadFixed(void* data, int32_t key, int32_t* position) {
  if (int16_t s = LearnFixedRecordLen()) return s;
  LoadOwnKey(key);
  return OkIf22(ApiEx(kOpGetEqual, data, m_fixedRecordLen, nullptr, nullptr, 0, position, nullptr));
}

int CBtrvEx::FixedKeyed(uint16_t operation, void* data, const void* key, unsigned keyLength,
                        int16_t keyNumber, int32_t* position) {
  if (int16_t s = LearnFixedRecordLen()) return s;
  std::memset(m_keyBuffer, 0, sizeof m_keyBuffer);
  // At most 256 bytes are copied, and a shorter key is padded with zeros. The key goes into the
  // object's own buffer so that GetFixedNext can continue from the record found.
  if (key != nullptr) std::memcpy(m_keyBuffer, key, std::min<size_t>(keyLength, kKeyBufferSize));
  return OkIf22(
      ApiEx(operation, data, m_fixedRecordLen, nullptr, nullptr, keyNumber, position, nullptr));
}

int CBtrvEx::GetFixed(void* data, const void* key, unsigned keyLength, int16_t keyNumber,
                      int32_t* position) {
  return FixedKeyed(kOpGetEqual, data, key, keyLength, keyNumber, position);
}

int CBtrvEx::GetFixedGTE(void* data, const void* key, unsigned keyLength, int16_t keyNumber,
                         int32_t* position) {
  return FixedKeyed(kOpGetGreaterOrEqual, data, key, keyLength, keyNumber, position);
}

int CBtrvEx::GetFixedLTE(void* data, const void* key, unsigned keyLength, int16_t keyNumber,
                         int32_t* position) {
  return FixedKeyed(kOpGetLessOrEqual, data, key, keyLength, keyNumber, position);
}

int CBtrvEx::GetFixedFirst(bool first, void* data, int16_t keyNumber, int32_t* position) {
  if (int16_t s = LearnFixedRecordLen()) return s;
  return OkIf22(ApiEx(first ? kOpGetFirst : kOpGetLast, data, m_fixedRecordLen, nullptr, nullptr,
                      keyNumber, position, nullptr));
}

// Relies on the caller having learned the record length, and returns the raw status so that
// GetFixedNext can recognise a differing key number.
int CBtrvEx::NextAlongKey(bool forward, void* data, int16_t keyNumber, int32_t* position) {
  return ApiEx(forward ? kOpGetNext : kOpGetPrevious, data, m_fixedRecordLen, nullptr, nullptr,
               keyNumber, position, nullptr);
}

int CBtrvEx::GetFixedNext(bool forward, void* data, int16_t keyNumber, int32_t* position) {
  if (position == nullptr) return kStatusInvalidPositioning;
  if (int16_t s = LearnFixedRecordLen()) return s;
  // Get Next continues from the handle's current record with the key value in
  // the object's key buffer; both must still be the caller's.
  const bool ownKey = m_internalKey;
  // Both values are taken before any further keyed call, as ApiEx overwrites them.
  const int16_t lastKey = m_lastKeyNumber;
  int32_t current = 0;
  // Continues directly only if the handle stands on the caller's record, the last call used
  // m_keyBuffer and it ran along the same key. CurrentPosition leaves that key state intact.
  if (CurrentPosition(&current) == kStatusOk && current == *position && ownKey &&
      lastKey == keyNumber) {
    int status = NextAlongKey(forward, data, keyNumber, position);
    // A differing key number falls through to positioning; *position still holds the caller's
    // value, because the failed call did not write it.
    if (status != kStatusKeyNumberDiffers) return OkIf22(status);
  }
  // The null keyOut puts the record's key into m_keyBuffer, which the call after it continues
  // from.
  int status = ReestablishPosition(*position, keyNumber, nullptr);
  if (status != kStatusOk) return status;
  return OkIf22(NextAlongKey(forward, data, keyNumber, position));
}

int CBtrvEx::GetFixedByPercentage(void* data, unsigned percent, int16_t keyNumber,
                                  int32_t* position) {
  if (int16_t s = LearnFixedRecordLen()) return s;
  percent = std::min(percent, 10000u);
  auto* b = static_cast<uint8_t*>(data);
  // The request travels in the first two bytes of data, which the answer then overwrites. 12000 is
  // cut to 10000 and stored as 10 27 (hex).
  b[0] = static_cast<uint8_t>(percent);
  b[1] = static_cast<uint8_t>(percent >> 8);
  return ApiEx(kOpGetByPercentage, data, m_fixedRecordLen, nullptr, nullptr, keyNumber, position,
               nullptr);
}

int CBtrvEx::GetByDirectPosition(void* data, unsigned size, unsigned* length, int16_t keyNumber,
                                 int32_t position) {
  if (size < 4) {
    if (length != nullptr) *length = 0;
    return kStatusBufferTooShort;  // no room for the position itself
  }
  // The first four bytes of data carry the position in and are overwritten by the record coming
  // back.
  Put32(data, position);
  return ApiEx(kOpGetDirect, data, size, length, nullptr, keyNumber, nullptr, nullptr);
}

int CBtrvEx::ReestablishPosition(int32_t position, int16_t keyNumber, void* keyOut) {
  // Get Direct returns the record; the buffer must hold it whole, or the own
  // engine answers 22 without moving.
  std::unique_ptr<uint8_t[]> record = WholeRecordBuffer();
  if (record == nullptr) return kStatusInvalidPositioning;
  Put32(record.get(), position);
  // Notes keyNumber as the last key; with a null keyOut the key state afterwards suits
  // GetFixedNext.
  return OkIf22(ApiEx(kOpGetDirect, record.get(), kWholeRecord, nullptr, keyOut, keyNumber, nullptr,
                      nullptr));
}

int CBtrvEx::FindPercentage(unsigned* percent, int16_t keyNumber, int32_t position) {
  unsigned ignored = 0;
  if (percent == nullptr) percent = &ignored;
  *percent = 0;
  KeyScratch key;
  // Fills the scratch key with the record's key, which the Find Percentage call below passes on. A
  // failure leaves *percent at 0.
  int status = ReestablishPosition(position, keyNumber, key.bytes);
  if (status != kStatusOk) return status;
  uint8_t answer[4] = {};
  status = ApiEx(kOpFindPercentage, answer, sizeof answer, nullptr, key.bytes, keyNumber, nullptr,
                 nullptr);
  if (status == kStatusOk || status == kStatusBufferTooShort) {
    *percent = static_cast<unsigned>(answer[0] | (answer[1] << 8));
  }
  return status;
}

int CBtrvEx::GetPos(int32_t* position) {
  if (position == nullptr) return kStatusFileNotOpen;
  return CurrentPosition(position);
}

int CBtrvEx::Step(uint16_t operation, void* data, unsigned size, unsigned* length,
                  int32_t* position) {
  switch (operation) {
    case kOpStepNext:
    case kOpStepFirst:
    case kOpStepLast:
    case kOpStepPrevious:
      break;
    default:
      if (length != nullptr) *length = 0;
      return kStatusBadStepOperation;
  }
  // Steps follow no key, so a scratch buffer spares m_keyBuffer; the key state still changes, and
  // a later GetFixedNext positions again.
  KeyScratch key;
  return ApiEx(operation, data, size, length, key.bytes, 0, position, m_pReadRetry.get());
}

int CBtrvEx::Access(int32_t key, int16_t keyNumber) {
  uint8_t data[kKeyBufferSize];
  KeyScratch k(key);
  return ApiEx(kOpGetEqualKeyOnly, data, sizeof data, nullptr, k.bytes, keyNumber, nullptr,
               nullptr);
}

int CBtrvEx::FtrvAddExtraKeyItem(const char* text, unsigned length, int32_t recordNumber) {
  // The record number travels as the key value, the text as the data.
  KeyScratch key(recordNumber);
  return ApiEx(kOpAddExtraKeyItem, const_cast<char*>(text), length, nullptr, key.bytes, 0, nullptr,
               nullptr);
}

int CBtrvEx::FtrvClearExtraKeyItem() {
  KeyScratch key;
  return ApiEx(kOpClearExtraKeyItems, nullptr, 0, nullptr, key.bytes, 0, nullptr, nullptr);
}

const char* CBtrvEx::GetFileName() const {
  // Points into the position block, so the text is valid only while that block lives; without a
  // block it is an empty string.
  return m_pPosBlk != nullptr ? reinterpret_cast<const char*>(m_pPosBlk + kPosBlockFileName) : "";
}
