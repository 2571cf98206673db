#include "summary/sum_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "platform/env.h"
#include "platform/path.h"
#include "summary/status_bits.h"

CSumFileMgr* g_pCSumFileMgr = nullptr;

namespace kvw {
namespace {

using platform::Status;

constexpr char kSignature[4] = {'K', 'V', 'S', 'F'};
// The largest stored form: header, fixed part and 608 bytes of tagged texts.
constexpr unsigned kStoredFormMax = 694;
// Write serializes into one byte less, so that the tagged texts stay below
// 608 bytes: readers take 608 for a damaged length.
constexpr unsigned kFirstFitCapacity = kStoredFormMax - 1;
// A growth pass that meets another process's growth lock waits this long and
// tries again, for at most the budget.
constexpr uint32_t kGrowLockWaitMs = 1;
constexpr uint32_t kGrowLockBudgetMs = 2000;
// Passes in a row in which the end of the file moved between looking and
// locking before the growth gives up.
constexpr int kMaxGrowMoves = 10;

SumYearRangeSource g_yearRange = nullptr;
SumClientRecordSource g_clientRecord = nullptr;

// The operating system's error number of a failed call; Status values made
// without one (injected in tests) still read as a failure.
int SysError(const Status& s) { return s.os_error != 0 ? s.os_error : 1000 + int(s.code); }

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The header slot: signature, version 1, year, tax type, 0, slot size, zeros.
std::vector<uint8_t> HeaderSlot(int year, int taxType, unsigned slotSize) {
  std::vector<uint8_t> h(std::max(slotSize, kSumHeaderSize), 0);
  std::memcpy(h.data(), kSignature, 4);
  PutLe32(h.data() + 4, 1);
  PutLe32(h.data() + 8, static_cast<uint32_t>(year));
  PutLe32(h.data() + 12, static_cast<uint32_t>(taxType));
  PutLe32(h.data() + 16, 0);
  PutLe32(h.data() + 20, slotSize);
  return h;
}

void ClearRecord(CSumRec* record) {
  if (record == nullptr) return;
  if (record->GetSumRec() != nullptr) {
    std::memset(record->GetSumRec(), 0, sizeof(SumRec_t));
  } else {
    record->Init();
  }
}

}  // namespace

void SetSumYearRangeSource(SumYearRangeSource source) { g_yearRange = source; }
void SetSumClientRecordSource(SumClientRecordSource source) { g_clientRecord = source; }

std::string SumFilePath(const char* root, int taxType, int year) {
  if (taxType < 1 || taxType > 4) taxType = 1;
  static constexpr char kLetters[] = {'P', 'C', 'T', 'S'};
  int folder = taxType == 4 ? 5013 : taxType;
  std::string path = root != nullptr ? root : "";
  if (path.size() > 1 && !platform::IsPathSep(path.back())) path += platform::kPathSep;
  char tail[64];
  std::snprintf(tail, sizeof tail, "T%d%c%d%cKVSUM.%c%2.2d", folder, platform::kPathSep, year,
                platform::kPathSep, kLetters[taxType - 1], year % 100);
  return path + tail;
}

bool DecodeSumSlot(uint8_t* slot, size_t length, CSumRec* record, int* error) {
  // An all-zero slot holds no record; it is not a damaged one.
  if (slot != nullptr && std::all_of(slot, slot + length, [](uint8_t b) { return b == 0; })) {
    *error = 0;
    ClearRecord(record);
    return false;
  }
  uint8_t plain[kStoredFormMax];
  unsigned int got = 0;
  int code = 0;
  // A slot cut short by the end of the file has no whole header: code 9.
  bool ok =
      UnpackRecBuff(slot, static_cast<unsigned int>(length), plain, sizeof plain, &got, &code);
  *error = code;
  if (!ok || got <= 18 || got > sizeof plain || record == nullptr) {
    ClearRecord(record);
    return false;
  }
  return record->Load(plain, got);
}

}  // namespace kvw

using kvw::platform::Err;
using kvw::platform::Status;

// --- CSumFile

CSumFile::CSumFile() : m_nYear(0), m_nSlotSize(kvw::kSumSlotSize) {}

CSumFile::~CSumFile() { Close(); }

void CSumFile::Close() { m_pFile.reset(); }

bool CSumFile::InitFile(const char* root, int taxType, int year, bool truncate, int* error) {
  return Open(root, taxType, year, truncate, true, error);
}

bool CSumFile::Open(const char* root, int taxType, int year, bool truncate, bool create,
                    int* error) {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  const std::string path = kvw::SumFilePath(root, taxType, year);
  *error = 0;
  Close();

  kvw::platform::OpenOptions options;
  options.access = kvw::platform::Access::kReadWrite;
  options.share = kvw::platform::Share::kShared;
  options.disposition = truncate  ? kvw::platform::Disposition::kCreateAlways
                        : create ? kvw::platform::Disposition::kOpenAlways
                                 : kvw::platform::Disposition::kOpenExisting;
  std::unique_ptr<kvw::platform::File> file;
  Status s = kvw::platform::GetEnv()->OpenFile(path, options, &file);
  if (!s.ok()) {
    *error = kvw::SysError(s);
    return false;
  }

  uint8_t header[kvw::kSumHeaderSize];
  size_t got = 0;
  s = file->ReadAt(0, header, sizeof header, &got);
  if (!s.ok()) {
    *error = kvw::SysError(s);
    return false;
  }
  if (got == 0) {
    // A new (or truncated) file: lay down the header slot.
    std::vector<uint8_t> slot = kvw::HeaderSlot(year, taxType, m_nSlotSize);
    s = file->WriteAt(0, slot.data(), slot.size());
    if (!s.ok()) {
      *error = kvw::SysError(s);
      return false;
    }
    s = file->ReadAt(0, header, sizeof header, &got);
    if (!s.ok()) {
      *error = kvw::SysError(s);
      return false;
    }
  }

  // A slot smaller than the header would overwrite it, and one above the
  // largest the writer packs into cannot be valid: such files are refused.
  const uint32_t slotSize = got == sizeof header ? kvw::GetLe32(header + 20) : 0;
  if (got != sizeof header || std::memcmp(header, kvw::kSignature, 4) != 0 ||
      kvw::GetLe32(header + 12) != static_cast<uint32_t>(taxType) ||
      slotSize < kvw::kSumHeaderSize || slotSize > kvw::kSumMaxSlotSize) {
    *error = kvw::kSumErrBadFile;
    return false;
  }
  if (kvw::GetLe32(header + 8) != static_cast<uint32_t>(year)) *error = kvw::kSumErrBadFile;
  m_nSlotSize = slotSize;
  m_nYear = year;
  m_pFile = std::move(file);
  return true;
}

bool CSumFile::Read(unsigned seq, CSumRec* record, int* error) {
  *error = 0;
  uint64_t end = 0;
  if (m_pFile == nullptr || !m_pFile->Size(&end).ok()) {
    kvw::ClearRecord(record);
    *error = kvw::kSumErrPastEnd;
    return false;
  }
  const uint64_t offset = uint64_t{seq} * m_nSlotSize;
  if (offset >= end) {
    kvw::ClearRecord(record);
    *error = kvw::kSumErrPastEnd;
    return false;
  }
  std::vector<uint8_t> slot(m_nSlotSize);
  size_t got = 0;
  Status s = m_pFile->ReadAt(offset, slot.data(), slot.size(), &got);
  if (!s.ok()) {
    kvw::ClearRecord(record);
    *error = kvw::SysError(s);
    return false;
  }
  return kvw::DecodeSumSlot(slot.data(), got, record, error);
}

bool CSumFile::IsValidSumRec(CSumRec* record, unsigned seq) {
  if (record == nullptr || record->GetSumRec() == nullptr) return false;
  const SumRec_t& r = *record->GetSumRec();
  if (seq != 0 && seq != r.seqNum) return false;
  unsigned textLength = kvw::SumStoredTextLength(r);
  return textLength >= 4 && textLength <= 607;
}

CSumRec* CSumFile::orphanSumRec(unsigned seq, int* error) {
  int code = 0;
  std::unique_ptr<CSumRec> rec(new CSumRec());
  if (Read(seq, rec.get(), &code) && code == 0 && IsValidSumRec(rec.get(), seq)) {
    if (error != nullptr) *error = 0;
    return rec.release();
  }
  if (code == 0) code = kvw::kSumErrBadFile;
  if (error != nullptr) *error = code;
  return nullptr;
}

CSumRec* CSumFile::orphanSumRec(const KvDbRec_t* client, bool create, int* error) {
  if (client == nullptr) {
    if (error != nullptr) *error = kvw::kSumErrBadFile;
    return nullptr;
  }
  CSumRec* rec = orphanSumRec(client->sumRecSeqNum, error);
  if (rec == nullptr && create) {
    rec = new CSumRec(client);
    if (error != nullptr) *error = 0;
  }
  return rec;
}

CSumRec* CSumFile::orphanGetFirst(unsigned* cursor) {
  *cursor = 1;
  return orphanGetNext(cursor);
}

CSumRec* CSumFile::orphanGetNext(unsigned* cursor) {
  for (unsigned seq = *cursor;; ++seq) {
    int code = 0;
    std::unique_ptr<CSumRec> rec(new CSumRec());
    if (Read(seq, rec.get(), &code) && code == 0 && IsValidSumRec(rec.get(), seq)) {
      *cursor = seq + 1;
      return rec.release();
    }
    if (code == kvw::kSumErrPastEnd || seq == UINT32_MAX) {
      *cursor = seq;
      return nullptr;
    }
  }
}

bool CSumFile::IsAvailableSeqNum(unsigned seq) {
  int code = 0;
  std::unique_ptr<CSumRec> rec(orphanSumRec(seq, &code));
  return rec == nullptr;
}

// Grows the file in 32,768-byte steps until it reaches `end`. Each step
// appends under an exclusive lock on the region it appends, and only when the
// end did not move between looking and locking, so that two processes never
// append over each other or over a slot just written.
bool CSumFile::GrowToHold(uint64_t end) {
  kvw::platform::Env* env = kvw::platform::GetEnv();
  const uint32_t waitStart = env->TickMs();
  int moves = 0;
  const std::vector<uint8_t> zeros(kvw::kSumGrowStep, 0);
  for (;;) {
    uint64_t size = 0;
    if (!m_pFile->Size(&size).ok()) return false;
    if (end <= size) return true;
    Status s = m_pFile->LockRange(size, kvw::kSumGrowStep, kvw::platform::LockMode::kExclusive);
    if (s.code == Err::kLockConflict) {
      // Another process is appending right now; its step may well cover us.
      if (env->TickMs() - waitStart >= kvw::kGrowLockBudgetMs) return false;
      env->SleepMs(kvw::kGrowLockWaitMs);
      continue;
    }
    if (!s.ok()) return false;
    uint64_t now = 0;
    bool sizeOk = m_pFile->Size(&now).ok();
    if (!sizeOk || now != size) {
      m_pFile->UnlockRange(size, kvw::kSumGrowStep);
      if (!sizeOk || ++moves >= kvw::kMaxGrowMoves) return false;
      continue;
    }
    s = m_pFile->WriteAt(size, zeros.data(), zeros.size());
    m_pFile->UnlockRange(size, kvw::kSumGrowStep);
    if (!s.ok()) return false;
    moves = 0;
  }
}

bool CSumFile::Write(CSumRec* record, int*) {
  if (m_pFile == nullptr || record == nullptr || record->GetSumRec() == nullptr) return false;
  const unsigned seq = record->GetSumRec()->seqNum;
  const unsigned slotSize = m_nSlotSize;
  if (seq == 0 || seq > kvw::kSumMaxSeqNum || slotSize > kvw::kSumMaxSlotSize) return false;
  const uint64_t offset = uint64_t{seq} * slotSize;

  // Fit the record into one slot: serialize, pack, and while the packed form
  // is too long give the texts less room by what it overshot, plus a margin.
  std::vector<uint8_t> plain(kvw::kStoredFormMax);
  // Sized for the worst case, so that packing never fails for want of room
  // and the shrinking below works on the true packed length.
  std::vector<uint8_t> packed(std::max<size_t>(kvw::MaxPackedLen(kvw::kStoredFormMax), slotSize));
  int64_t capacity = kvw::kFirstFitCapacity;
  for (;;) {
    unsigned dataLength = 0;
    if (capacity < int64_t{kvw::kSumStoredTextStart} ||
        !record->Serialize(plain.data(), static_cast<unsigned>(capacity), &dataLength)) {
      return false;
    }
    std::fill(packed.begin(), packed.end(), 0);
    unsigned int packedLength = 0;
    int code = 0;
    if (!PackRecBuff(plain.data(), packed.data(), static_cast<unsigned int>(packed.size()),
                     &packedLength, true, &code)) {
      return false;
    }
    if (packedLength <= slotSize) break;
    capacity = int64_t{dataLength} + slotSize - packedLength - 10;
  }

  // The whole slot must lie inside the file before it is written: a write
  // that extended the file would race with another process's growth.
  if (!GrowToHold(offset + slotSize)) return false;
  return m_pFile->WriteAt(offset, packed.data(), slotSize).ok();
}

bool CSumFile::DeleteSumRec(unsigned seq, int*) {
  if (m_pFile == nullptr || seq == 0 || seq > kvw::kSumMaxSeqNum) return false;
  uint64_t end = 0;
  if (!m_pFile->Size(&end).ok()) return false;
  const uint64_t offset = uint64_t{seq} * m_nSlotSize;
  if (offset >= end) return false;
  // Only the part of the slot inside the file: zeroing past the end would
  // extend the file outside the growth lock.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(m_nSlotSize, end - offset));
  const std::vector<uint8_t> zeros(n, 0);
  return m_pFile->WriteAt(offset, zeros.data(), n).ok();
}

// --- CSumFileMgr

CSumFileMgr::CSumFileMgr() : CObjArray(100), m_nTaxType(1), m_nYear(0) {}

CSumFileMgr::~CSumFileMgr() {
  unsigned pos = 0;
  while (void* file = CObjArray::GetNext(&pos)) delete static_cast<CSumFile*>(file);
  CObjArray::Cleanup();
}

bool CSumFileMgr::Init(const char* root, int taxType, int year) {
  m_root = root != nullptr ? root : "";
  m_nTaxType = taxType;
  m_nYear = year;
  return true;
}

CSumFile* CSumFileMgr::GetSumFile(int year, bool) { return HeldFile(year, true); }

CSumFile* CSumFileMgr::HeldFile(int year, bool create) {
  unsigned pos = 0;
  for (void* p = GetFirst(&pos); p != nullptr; p = GetNext(&pos)) {
    auto* file = static_cast<CSumFile*>(p);
    if (file->GetYear() == year) return file;
  }
  std::unique_ptr<CSumFile> file(OpenedFile(year, create));
  if (!file || !AddObj(file.get())) return nullptr;
  return file.release();
}

CSumFile* CSumFileMgr::OpenedFile(int year, bool create) {
  if (m_root.empty()) return nullptr;
  std::unique_ptr<CSumFile> file(new CSumFile());
  int error = 0;
  if (!file->Open(m_root.c_str(), m_nTaxType, year, false, create, &error)) return nullptr;
  return file.release();
}

CSumFile* CSumFileMgr::orphanSumFile(int year, bool) { return OpenedFile(year, true); }

CSumRec* CSumFileMgr::orphanSumRec(const KvDbRec_t* client, int year, int* error) {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  if (client == nullptr) {
    *error = kvw::kSumErrBadFile;
    return nullptr;
  }
  for (int y : {year, year - 1}) {
    CSumFile* file = GetSumFile(y, true);
    if (file == nullptr) continue;
    if (CSumRec* rec = file->orphanSumRec(client, false, error)) return rec;
  }
  *error = 0;
  return new CSumRec(client);
}

bool CSumFileMgr::IsAvailableSeqNum(unsigned seq) {
  int oldest = 0, newest = 0;
  // The years are those the family file directory finds (a test may put
  // another source in its place); without a range no year uses the number.
  bool known = kvw::g_yearRange != nullptr ? kvw::g_yearRange(&oldest, &newest)
                                           : g_pCKVFileDir->GetYearRange(&oldest, &newest);
  if (!known) return true;
  // A year without a summary file uses no number: the check reads the files
  // there are (kept open, as GetSumFile keeps them) and makes none.
  for (int year = newest; year >= oldest; --year) {
    CSumFile* file = HeldFile(year, false);
    if (file != nullptr && !file->IsAvailableSeqNum(seq)) return false;
  }
  return true;
}

// --- GetBestSumRec

namespace {

// The record of the client's sequence number in the manager's file of that
// year, when it belongs to this client.
std::unique_ptr<CSumRec> MatchingRecord(const KvDbRec_t* client, int year) {
  if (g_pCSumFileMgr == nullptr) return nullptr;
  CSumFile* file = g_pCSumFileMgr->GetSumFile(year, true);
  if (file == nullptr) return nullptr;
  int error = 0;
  std::unique_ptr<CSumRec> rec(file->orphanSumRec(client->sumRecSeqNum, &error));
  if (rec != nullptr && !rec->IsMatch(client)) rec.reset();
  return rec;
}

}  // namespace

int GetBestSumRec(const KvDbRec_t* client, SumRec_t* out, int markInactive,
                  uint32_t* prevCalcSaveLevel) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (out == nullptr || client == nullptr) return kvw::kSumErrBadFile;
  const int year = kvw::Ctx().taxYear;

  std::unique_ptr<CSumRec> thisYear = MatchingRecord(client, year);
  if (thisYear != nullptr) std::memcpy(out, thisYear->GetSumRec(), sizeof *out);

  uint32_t prevLevel = 0;
  std::unique_ptr<CSumRec> lastYear = MatchingRecord(client, year - 1);
  if (lastYear != nullptr) {
    prevLevel = lastYear->GetSumRec()->calcSaveLevel;
    if (prevCalcSaveLevel != nullptr) *prevCalcSaveLevel = prevLevel;
  }

  if (thisYear == nullptr && lastYear != nullptr) {
    // Carried forward: keep who the client is, drop what belongs to last year.
    std::memcpy(out, lastYear->GetSumRec(), sizeof *out);
    out->yearStatus = 0;
    uint32_t clientStatus = out->clientStatus;
    for (unsigned bit = 3; bit <= 7; ++bit) ClearStatusBit(bit, &clientStatus);
    out->clientStatus = clientStatus;
    out->yearlyCode = 0;
    out->printStatus = 0;
    out->efileCodes = 0;
    for (int field : {3, 4, 16, 20, 22, 23, 24, 25}) kvw::SetSumText(out, field, nullptr);
    out->prevYrSaveLevel = 0;
  } else if (thisYear == nullptr) {
    CSumRec made(client);
    if (made.GetSumRec() != nullptr) std::memcpy(out, made.GetSumRec(), sizeof *out);
    out->lastDate = 0;
    const unsigned flags = client->statusFlags;
    out->inactivity = static_cast<uint16_t>((out->inactivity & ~0x0FFFu) |
                                            ((flags >> kvw::kKvDbInactCodeShift) & 0x3F) |
                                            (((flags >> kvw::kKvDbInactYearShift) & 0x3F) << 6));
    if (markInactive != 0) {
      uint32_t clientStatus = out->clientStatus;
      SetStatusBit(0, &clientStatus);
      out->clientStatus = clientStatus;
    }
  }

  if (prevLevel != 0 && thisYear != nullptr && out->prevYrSaveLevel != 0 &&
      out->prevYrSaveLevel != prevLevel) {
    uint32_t yearStatus = out->yearStatus;
    SetStatusBit(28, &yearStatus);  // last year changed after the roll-over
    out->yearStatus = yearStatus;
  }

  const unsigned code = out->inactivity & 0x3F;
  const int inactiveYear = ((out->inactivity >> 6) & 0x3F) + 1980;
  if (out->yearStatus == 0 && out->clientStatus == 0 && code != 0 && code != 32 &&
      inactiveYear < year) {
    uint32_t clientStatus = out->clientStatus;
    SetStatusBit(0, &clientStatus);
    out->clientStatus = clientStatus;
  }
  return 0;
}

int GetBestSumRec(int32_t clientId, SumRec_t* out) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (out == nullptr || kvw::g_clientRecord == nullptr) return kvw::kSumErrBadFile;
  KvDbRec_t client = {};
  int status = kvw::g_clientRecord(clientId, &client);
  if (status != 0) return status;
  return GetBestSumRec(&client, out, 0, nullptr);
}
