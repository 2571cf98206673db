#include "clientdb/kv_db.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "clientdb/pending_check.h"
#include "family/fam.h"
#include "family/family_file.h"
#include "family/family_sources.h"
#include "family/kv_file_dir.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "member/mem_rec_perm.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "recmgr/service_function.h"
#include "summary/sum_file.h"

CKvDb* g_pCKvDb = nullptr;

namespace {

namespace rm = kvw::recmgr;
using kvw::kFirstSumRecSeqNum;
using kvw::kLastSumRecSeqNum;

constexpr int kLogSize = 512;
constexpr int16_t kKeyClientId = 0;
constexpr int16_t kKeyFileId = 2;
constexpr int16_t kKeySin = 3;
constexpr int16_t kKeySeq = 8;

// Steps of the number searches.
constexpr int kSeqPasses = 5;
constexpr uint32_t kSeqProbeStart = 100;
constexpr uint32_t kSeqProbeStep = 1000;
constexpr uint32_t kSeqLookAhead = 100;
constexpr int kSequentialAttempts = 200;
constexpr int kSequentialErrors = 12;
constexpr int kInsertAttempts = 7;
constexpr uint32_t kInsertWaitMs = 200;
// Renumbering moves the family links of at most this many members.
constexpr int kMaxLinkedMembers = 30;

// The master section's plain buffer: the permanent record's client number and
// creation time behind the 18-byte header.
constexpr unsigned kMasterClientIdAt = kvw::kRecHeaderSize + 0;
constexpr unsigned kMasterCreateTimeAt = kvw::kRecHeaderSize + 76;
constexpr unsigned kMasterNeeded = kMasterCreateTimeAt + 4;  // 98

int g_ignoredStatus = 0;
int* OrIgnored(int* status) { return status != nullptr ? status : &g_ignoredStatus; }

unsigned ClientType(const KvDbRec_t& r) { return (r.yearInfo >> 12) & 7u; }

bool IsActiveIn(const KvDbRec_t& r, int year) {
  CKvDbRec rec(&r);
  return rec.IsActive(year);
}

uint32_t Now() { return static_cast<uint32_t>(kvw::platform::GetEnv()->NowUnix()); }
uint32_t Tick() { return kvw::platform::GetEnv()->TickMs(); }

// Room for n bytes, or false when there is no memory for them.
bool TryAssign(std::vector<unsigned char>& v, size_t n) {
  try {
    v.assign(n, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

uint32_t Get32(const std::vector<unsigned char>& b, unsigned at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A walk along one key on the handle's own position block, with a key buffer
// of its own that the record manager keeps its place in: the first record at
// (or after) a value, then the next ones, one call each. The handle's
// position helpers see that it moved and find their place again.
class KeyWalk {
 public:
  KeyWalk(CBtrvEx* file, int16_t keyNumber) : file_(file), keyNumber_(keyNumber), key_() {}
  int First(uint16_t operation, const void* value, unsigned length, KvDbRec_t* rec) {
    std::memcpy(key_, value, std::min<unsigned>(length, sizeof key_));
    return Call(operation, rec);
  }
  int Next(KvDbRec_t* rec) { return Call(rm::kOpGetNext, rec); }
  // Steps on without reading the record; *key receives the first 4 bytes of
  // the key there.
  int NextKey(int32_t* key) {
    KvDbRec_t unused{};
    int st = Call(rm::kOpGetNextKeyOnly, &unused);
    std::memcpy(key, key_, sizeof *key);
    return st;
  }
  // Reads the record the walk stands on.
  int Current(KvDbRec_t* rec) {
    int32_t position = 0;
    int st = Position(&position);
    if (st != 0) return st;
    std::memcpy(rec, &position, sizeof position);
    return Call(rm::kOpGetDirect, rec);
  }
  // The position of the record the walk stands on.
  int Position(int32_t* position) { return file_->GetPos(position); }

 private:
  int Call(uint16_t operation, KvDbRec_t* rec) {
    if (file_->GetPosBlk() == nullptr) return rm::kStatusFileNotOpen;
    uint16_t length = sizeof *rec;
    int st = BtrvEx(operation, file_->GetPosBlk(), rec, &length, key_, keyNumber_, nullptr);
    return st == rm::kStatusBufferTooShort ? 0 : st;
  }

  CBtrvEx* file_;
  int16_t keyNumber_;
  uint8_t key_[256];
};

// The plain master section of a member number, with the creation time and the
// client number it carries; false when it is missing or cannot be unpacked.
struct Master {
  bool read = false;      // bytes were there
  bool unpacked = false;  // and unpacked whole
  uint32_t createTime = 0;
  int32_t clientId = 0;  // 0 in a stored record: every read fills it in
  // The identification fields (names, SIN, birth date) when the record has them.
  std::vector<unsigned char> fixed;
};

// Whether a member's client record is the client of a master section: its
// number when the section carries one, else the names, SIN and birth date
// the permanent record was made with.
bool SameClient(const Master& m, const KvDbRec_t& client) {
  if (m.clientId != 0) return m.clientId == client.clientId;
  if (m.fixed.size() < kvw::perm::kFixedSize) return false;
  uint8_t built[kvw::perm::kFixedSize];
  kvw::perm::BuildFromClientRecord(client, false, built);
  struct Range {
    unsigned at, length;
  } const fields[] = {{8, 10}, {38, 10}, {82, 11}, {94, 10}};
  for (const Range& f : fields) {
    if (std::memcmp(m.fixed.data() + f.at, built + f.at, f.length) != 0) return false;
  }
  return true;
}

Master ReadMaster(CFamFile& file, int memberNumber) {
  Master m;
  const int section = g_pCSectionMap->GetSection(memberNumber, 1, 0);
  const unsigned length = file.GetSectionLength(section);
  if (section <= 0 || length == 0) return m;
  std::vector<unsigned char> packed;
  if (!TryAssign(packed, length)) return m;
  unsigned got = 0;
  int err = 0;
  if (!file.ReadSection(section, packed.data(), length, &got, &err) || got == 0) return m;
  m.read = true;
  if (got < kvw::kRecHeaderSize) return m;
  // Sized for the record the header announces: the unpacker never writes past it.
  // A header announcing more than a family file's reader ever takes is damaged;
  // it would otherwise get up to 2 GB of cleared memory for each read.
  const int64_t announced = KVW_FLAT_GetDataLenFromHeader(packed.data());
  if (announced < 0 || announced + kvw::kRecHeaderSize > CFamFile::kMaxUnpackSize) return m;
  std::vector<unsigned char> plain;
  if (!TryAssign(plain, static_cast<size_t>(announced) + kvw::kRecHeaderSize)) return m;
  unsigned plainLength = 0;
  int code = 0;
  if (!UnpackRecBuff(packed.data(), got, plain.data(), static_cast<unsigned>(plain.size()),
                     &plainLength, &code) ||
      code != 0 || plainLength <= kvw::kRecHeaderSize) {
    return m;
  }
  m.unpacked = true;
  if (plainLength >= kMasterNeeded) {
    m.createTime = Get32(plain, kMasterCreateTimeAt);
    m.clientId = static_cast<int32_t>(Get32(plain, kMasterClientIdAt));
  }
  if (plainLength >= kvw::kRecHeaderSize + kvw::perm::kFixedSize) {
    m.fixed.assign(plain.begin() + kvw::kRecHeaderSize,
                   plain.begin() + kvw::kRecHeaderSize + kvw::perm::kFixedSize);
  }
  return m;
}

// The database half of the family files' source and the summary files'
// client-record source, both answered by g_pCKvDb.
class DatabaseSource final : public kvw::FamilyDatabaseSource {
 public:
  bool HasClientDatabase() override { return g_pCKvDb != nullptr; }

  CFam* orphanFamilyFromDatabase(int32_t fileNumber, int year, int* status) override {
    *OrIgnored(status) = 0;
    if (g_pCKvDb == nullptr) return nullptr;
    int32_t head = 0;
    int ignored = 0;
    if (!g_pCKvDb->GetHouseHeadForFileId(fileNumber, &head, nullptr, nullptr, &ignored)) {
      head = fileNumber;
    }
    // Inactive members too: a family record without them would orphan their
    // sections at the next commit.
    CFam* family = g_pCKvDb->orphanMakeFam(head, year, true, status);
    if (family != nullptr) family->SetIncludeInactiveInGet(true);
    return family;
  }

  bool ClientFileNumber(int32_t clientId, int32_t* fileNumber) override {
    int status = 0;
    return g_pCKvDb != nullptr && g_pCKvDb->GetFileId(clientId, fileNumber, &status);
  }
};

DatabaseSource g_databaseSource;

int ClientRecordFromDatabase(int32_t clientId, KvDbRec_t* out) {
  if (g_pCKvDb == nullptr) return kvw::kKvDbRefused;
  int status = 0;
  if (g_pCKvDb->GetKvDbRec(clientId, out, &status)) return 0;
  return status != 0 ? status : rm::kStatusKeyNotFound;
}

}  // namespace

namespace kvw {

void SetClientDatabase(CKvDb* db) {
  g_pCKvDb = db;
  if (db != nullptr) {
    SetFamilyDatabaseSource(&g_databaseSource);
    SetSumClientRecordSource(&ClientRecordFromDatabase);
  } else {
    if (GetFamilyDatabaseSource() == &g_databaseSource) SetFamilyDatabaseSource(nullptr);
    SetSumClientRecordSource(nullptr);
  }
}

}  // namespace kvw

CKvDb::CKvDb() : m_pFile(nullptr), m_pPendingCheck(nullptr), m_nMode(0) {}

CKvDb::~CKvDb() { delete m_pPendingCheck; }

bool CKvDb::Init(CBtrvEx* file, int mode) {
  m_nMode = mode;
  m_pFile = nullptr;
  delete m_pPendingCheck;
  m_pPendingCheck = nullptr;
  // A file of other records (an e-file database, say) would be written with
  // client records cut or padded to its length.
  if (file == nullptr || file->GetFixedRecordLen() != kvw::kKvDbRecordLength) return false;
  m_pFile = file;
  const kvw::Context& c = kvw::Ctx();
  const char* user = kvw::UserId();
  if (user[0] == '\0' || mode != 1) return true;
  const std::string marker = kvw::platform::JoinPath(c.dataRoot, "USE-PND");
  if (!kvw::platform::GetEnv()->FileExists(marker)) return true;
  std::string path;
  if (CPendingCheck::PathInDataRoot(c.dataRoot, &path)) {
    m_pPendingCheck = new (std::nothrow) CPendingCheck(path.c_str(), user);
  }
  kvw::ReportMessagef(2, 0, kLogSize,
                      "CKvDb::Init g_strUserId=\"%s\", TxMode=%d  m_pCPendingCheck=%s", user, mode,
                      m_pPendingCheck != nullptr ? "OK" : "NULL");
  return true;
}

// ----- reading

// One record by a read of the open file; `out` is written only on success.
template <typename Read>
bool CKvDb::ReadOneRec(KvDbRec_t* out, int* status, Read read) {
  int* st = OrIgnored(status);
  if (m_pFile == nullptr) {
    *st = kvw::kKvDbNoFile;
    return false;
  }
  KvDbRec_t rec{};
  *st = read(&rec);
  if (*st != 0) return false;
  if (out != nullptr) *out = rec;
  return true;
}

bool CKvDb::GetKvDbRec(int32_t clientId, KvDbRec_t* out, int* status) {
  return ReadOneRec(out, status,
                    [&](KvDbRec_t* rec) { return m_pFile->ReadFixed(rec, clientId, nullptr); });
}

bool CKvDb::GetKvDbRecBySumRecSeqNum(uint32_t seq, KvDbRec_t* out, int* status) {
  return ReadOneRec(out, status, [&](KvDbRec_t* rec) {
    return m_pFile->GetFixed(rec, &seq, sizeof seq, kKeySeq, nullptr);
  });
}

CKvDbRec* CKvDb::orphanGetKvDbRec(int32_t clientId) {
  KvDbRec_t rec{};
  if (!GetKvDbRec(clientId, &rec, nullptr)) return nullptr;
  return new (std::nothrow) CKvDbRec(&rec);
}

bool CKvDb::IsExist(int32_t clientId) {
  return m_pFile != nullptr && m_pFile->Access(clientId) == 0;
}

bool CKvDb::GetFileId(int32_t clientId, int32_t* fileId, int* status) {
  if (m_pFile == nullptr) {
    *OrIgnored(status) = 0;
    return false;
  }
  KvDbRec_t rec{};
  if (!GetKvDbRec(clientId, &rec, status)) return false;
  if (fileId != nullptr) *fileId = rec.fileId;
  return true;
}

int CKvDb::StepFirst(KvDbRec_t* out, unsigned, unsigned*, int32_t* position) {
  if (m_pFile == nullptr) return kvw::kKvDbNoFile;
  KvDbRec_t rec{};
  int st = m_pFile->GetFixedFirst(true, &rec, kKeyClientId, position);
  if (st == 0 && out != nullptr) *out = rec;
  return st;
}

int CKvDb::StepNext(KvDbRec_t* out, unsigned, unsigned*, int32_t* position) {
  if (m_pFile == nullptr) return kvw::kKvDbNoFile;
  KvDbRec_t rec{};
  int st = m_pFile->GetFixedNext(true, &rec, kKeyClientId, position);
  if (st == 0 && out != nullptr) *out = rec;
  return st;
}

// ----- families

template <class Filter>
bool CKvDb::FirstOfFile(int32_t fileId, Filter&& take, int32_t* id, KvDbRec_t* out,
                        int32_t* position, int* status) {
  int* st = OrIgnored(status);
  *st = 0;
  if (id != nullptr) *id = 0;
  if (m_pFile == nullptr) {
    *st = kvw::kKvDbNoFile;
    return false;
  }
  KvDbRec_t rec{};
  KeyWalk family(m_pFile, kKeyFileId);
  int walk = family.First(rm::kOpGetEqual, &fileId, sizeof fileId, &rec);
  while (walk == 0 && rec.fileId == fileId) {
    if (take(rec)) {
      if (position != nullptr) family.Position(position);
      if (id != nullptr) *id = rec.clientId;
      if (out != nullptr) *out = rec;
      return true;
    }
    walk = family.Next(&rec);
  }
  if (walk != rm::kStatusKeyNotFound) *st = walk;
  return false;
}

bool CKvDb::GetHouseHeadForFileId(int32_t fileId, int32_t* headId, KvDbRec_t* headRec,
                                  int32_t* position, int* status) {
  const bool byType = m_nMode == 1;
  return FirstOfFile(
      fileId, [byType](const KvDbRec_t& r) { return !byType || ClientType(r) == 1; }, headId,
      headRec, position, status);
}

bool CKvDb::GetSpouseForFileId(int32_t fileId, int32_t* spouseId, KvDbRec_t* spouseRec,
                               int32_t* position, int* status) {
  if (m_nMode != 1) {
    *OrIgnored(status) = 0;
    if (spouseId != nullptr) *spouseId = 0;
    return false;
  }
  return FirstOfFile(
      fileId, [](const KvDbRec_t& r) { return ClientType(r) == 2; }, spouseId, spouseRec, position,
      status);
}

bool CKvDb::GetHouseHead(int32_t clientId, int32_t* headId, KvDbRec_t* headRec, int32_t* position,
                         int* status) {
  int* st = OrIgnored(status);
  if (headId != nullptr) *headId = 0;
  KvDbRec_t rec{};
  if (!GetKvDbRec(clientId, &rec, st)) {
    if (*st == rm::kStatusKeyNotFound) *st = 0;
    return false;
  }
  return GetHouseHeadForFileId(rec.fileId, headId, headRec, position, st);
}

bool CKvDb::FindSinDuplicates(int32_t sin, int32_t* ids, unsigned capacity, unsigned* count) {
  unsigned stored = 0;
  if (count != nullptr) *count = 0;
  if (ids != nullptr) std::fill(ids, ids + capacity, 0);
  if (m_pFile == nullptr) return false;
  KvDbRec_t rec{};
  KeyWalk walk(m_pFile, kKeySin);
  int st = walk.First(rm::kOpGetGreaterOrEqual, &sin, sizeof sin, &rec);
  bool endedWell = false;
  // Most SINs are one client's: the entry after the first is looked at by
  // its key alone, and its record read only when it carries the SIN too.
  bool peek = true;
  while (st == 0) {
    if (rec.sin != sin) {
      endedWell = true;
      break;
    }
    if (ids != nullptr) {
      // The list always ends with a 0 entry; no room at all stores nothing.
      if (stored + 1 >= capacity) {
        endedWell = true;
        break;
      }
      ids[stored++] = rec.clientId;
    }
    if (peek) {
      peek = false;
      int32_t next = 0;
      st = walk.NextKey(&next);
      if (st == 0 && next != sin) {
        endedWell = true;
        break;
      }
      if (st == 0) st = walk.Current(&rec);
      continue;
    }
    st = walk.Next(&rec);
  }
  if (st == rm::kStatusDuplicateKey || st == rm::kStatusEndOfFile) endedWell = true;
  if (count != nullptr) *count = stored;
  return endedWell;
}

// ----- numbers

bool CKvDb::PendingAllows(int32_t clientId, uint32_t seq) {
  if (m_pPendingCheck == nullptr) return true;
  int status = 0;
  return m_pPendingCheck->Test(clientId, static_cast<int32_t>(seq), &status);
}

bool CKvDb::FamilyFileExists(int32_t clientId, const YearRange& years) {
  if (g_pCKVFileDir == nullptr || !years.known) return false;
  for (int year = years.newest; year >= years.oldest; --year) {
    if (g_pCKVFileDir->FileExists(clientId, year)) return true;
  }
  return false;
}

CKvDb::NumberSpan CKvDb::SpanOfNumbers() {
  NumberSpan span;
  KvDbRec_t rec{};
  if (m_pFile->GetFixedFirst(false, &rec, kKeyClientId, nullptr) != 0 || rec.clientId < 1 ||
      rec.clientId > kvw::kClientNumberLimit) {
    return span;
  }
  // The last along the key is the greatest in either key order (signed or
  // unsigned), since it lies within the range of client numbers.
  span.known = true;
  span.last = rec.clientId;
  // Numbers are unique: n records of which none lies at or below last - n
  // fill the numbers last - n + 1 .. last without a gap.
  const int64_t n = m_pFile->GetRecordCount();
  span.first = span.last - n + 1;
  if (n < 1 || span.first < 1) return span;
  auto below = static_cast<int32_t>(span.first - 1);
  span.gapless = m_pFile->GetFixedLTE(&rec, &below, sizeof below, kKeyClientId, nullptr) ==
                 rm::kStatusEndOfFile;
  return span;
}

int32_t CKvDb::GetNewClientNum(int32_t start, int32_t end, int* status) {
  int* st = OrIgnored(status);
  const uint32_t began = Tick();
  *st = 0;
  int32_t result = -1;
  bool traversal = false;
  if (start < 1 || end <= start || start > kvw::kClientNumberLimit ||
      end > kvw::kClientNumberLimit) {
    *st = kvw::kKvDbBadRange;
  } else if (m_pFile == nullptr) {
    *st = kvw::kKvDbUnreadable;
  } else {
    // The year folders, looked up once for all the candidates.
    YearRange years;
    if (g_pCKVFileDir != nullptr)
      years.known = g_pCKVFileDir->GetYearRange(&years.oldest, &years.newest);
    const int64_t span = static_cast<int64_t>(end) - start;
    const int32_t step = span > 1000000 ? 10000 : span > 100000 ? 1000 : 100;
    bool failed = false;
    // Once a block turns out full, the span of the numbers is asked for
    // (once): blocks inside a span without gaps are full as well, and past
    // its end the greatest number at or below a probe is the span's last.
    NumberSpan numbers;
    bool numbersAsked = false;
    for (int64_t probe = static_cast<int64_t>(start) + step; probe < end && result < 0;
         probe += step) {
      if (numbers.gapless && probe >= numbers.first && probe <= numbers.last) continue;
      int64_t candidate = start;  // when no number lies at or below the probe
      if (numbers.known && probe > numbers.last) {
        candidate = numbers.last + 1;
      } else {
        KvDbRec_t rec{};
        auto key = static_cast<int32_t>(probe);
        // A probe that is a client's own number leaves no candidate in its
        // block (they run from the greatest number at or below it): the
        // cheaper existence test tells.
        if (m_pFile->Access(key) == 0) {
          if (!numbersAsked) numbers = SpanOfNumbers();
          numbersAsked = true;
          continue;
        }
        int found = m_pFile->GetFixedLTE(&rec, &key, sizeof key, kKeyClientId, nullptr);
        if (found == 0) {
          candidate = static_cast<int64_t>(rec.clientId) + 1;
        } else if (found != rm::kStatusEndOfFile) {
          *st = found;
          failed = true;
          break;
        }
      }
      if (candidate < start) candidate = static_cast<int64_t>(start) + 1;
      // Every candidate up to the probe lies above the greatest number at or
      // below it, so the read that found that number tells that no client
      // has it. A pending check is asked first, and then the client file
      // again: a user may have stored a number and let go of it meanwhile.
      for (; candidate <= probe; ++candidate) {
        auto id = static_cast<int32_t>(candidate);
        if (!PendingAllows(id, 0) || FamilyFileExists(id, years)) continue;
        if (m_pPendingCheck == nullptr || m_pFile->Access(id) == rm::kStatusKeyNotFound) {
          result = id;
          break;
        }
      }
    }
    if (result < 0 && !failed) {
      traversal = true;
      int errors = 0;
      int attempts = 0;
      *st = kvw::kKvDbNoFreeNumber;
      for (int64_t n = start; n < end && attempts < kSequentialAttempts; ++n, ++attempts) {
        auto id = static_cast<int32_t>(n);
        int access = m_pFile->Access(id);
        if (access == rm::kStatusKeyNotFound) {
          if (PendingAllows(id, 0) && !FamilyFileExists(id, years)) {
            result = id;
            *st = 0;
            break;
          }
        } else if (access != 0 && ++errors >= kSequentialErrors) {
          *st = access;
          break;
        }
      }
    }
  }
  kvw::ReportMessagef(2, 0, kLogSize,
                      "GetNewClientNum %s ret=%d clt=%d traversal=%s ms=%d start=%d, end=%d",
                      result >= 1 ? "OK" : "fail", *st, result, traversal ? "yes" : "no",
                      static_cast<int>(Tick() - began), start, end);
  return result >= 1 ? result : -1;
}

uint32_t CKvDb::SearchSeqGap(uint32_t seq, uint32_t* probe) {
  kvw::ReportMessagef(2, 0, kLogSize, "GetNewSumRecSeqNum initial seq=%d is too high",
                      static_cast<int>(seq));
  while (*probe < kLastSumRecSeqNum) {
    KvDbRec_t rec{};
    uint32_t key = *probe;
    if (m_pFile->GetFixedLTE(&rec, &key, sizeof key, kKeySeq, nullptr) == 0) {
      seq = rec.sumRecSeqNum + 1;
      if (g_pCSumFileMgr == nullptr || g_pCSumFileMgr->IsAvailableSeqNum(seq)) {
        *probe += kSeqProbeStep;
        return seq;
      }
      seq = 0;
    }
    *probe += kSeqProbeStep;
  }
  return seq;
}

uint32_t CKvDb::GetNewSumRecSeqNum(int* status, uint32_t avoid) {
  int* st = OrIgnored(status);
  const uint32_t began = Tick();
  uint32_t seq = 0;
  uint32_t previous = 0;
  uint32_t probe = kSeqProbeStart;
  int passes = 0;
  bool found = false;
  *st = 0;
  if (m_pFile == nullptr) {
    *st = kvw::kKvDbNoFile;
  } else {
    for (passes = 1; passes <= kSeqPasses; ++passes) {
      KvDbRec_t rec{};
      int last = m_pFile->GetFixedFirst(false, &rec, kKeySeq, nullptr);
      *st = last;
      if (last == 0) {
        seq = rec.sumRecSeqNum + 1;
        if (seq <= previous) seq = previous + 1;
        if (seq == avoid) ++seq;
        previous = seq;
        if (seq >= kLastSumRecSeqNum) seq = SearchSeqGap(seq, &probe);
      } else if (last == rm::kStatusEndOfFile) {
        seq = probe;
        if (seq == avoid) ++seq;
      } else {
        seq = 0;
        break;
      }
      if (seq > kLastSumRecSeqNum) continue;
      // A gap search that found nothing (0) still looks at the numbers above it.
      if (g_pCSumFileMgr != nullptr && !(seq != 0 && seq != avoid && PendingAllows(0, seq) &&
                                         g_pCSumFileMgr->IsAvailableSeqNum(seq))) {
        for (uint32_t c = seq + 1; c < seq + kSeqLookAhead && c < kLastSumRecSeqNum; ++c) {
          if (c != avoid && g_pCSumFileMgr->IsAvailableSeqNum(c) && PendingAllows(0, c)) {
            seq = c;
            break;
          }
        }
      }
      // The number just above the highest one is no client's, as the read of
      // the highest tells; with a pending check the client file is asked
      // again, since a user may have stored it and let go of it meanwhile.
      const bool aboveHighest =
          last == 0 && seq == rec.sumRecSeqNum + 1 && m_pPendingCheck == nullptr;
      if (seq != 0 && seq != avoid &&
          (aboveHighest ||
           m_pFile->Access(static_cast<int32_t>(seq), kKeySeq) == rm::kStatusKeyNotFound)) {
        found = true;
        break;
      }
    }
    passes = std::min(passes, kSeqPasses);
  }
  // A number outside the range, or one a client still holds after the last
  // pass, is no answer: an insert with it would fail or overwrite another
  // client's summary slot.
  if (!found || seq < kFirstSumRecSeqNum || seq > kLastSumRecSeqNum) {
    if (*st == 0 || *st == rm::kStatusEndOfFile) *st = kvw::kKvDbNoFreeNumber;
    kvw::ReportMessagef(2, 0, kLogSize, "GetNewSumRecSeqNum failed ret=%d ms=%d pass=%d", *st,
                        static_cast<int>(Tick() - began), passes);
    return 0;
  }
  *st = 0;
  kvw::ReportMessagef(2, 0, kLogSize, "GetNewSumRecSeqNum OK seq=%d ms=%d pass=%d",
                      static_cast<int>(seq), static_cast<int>(Tick() - began), passes);
  return seq;
}

// ----- writing

bool CKvDb::Commit(CKvDbRec* rec, bool insert, int* status) {
  int* st = OrIgnored(status);
  *st = kvw::kKvDbRefused;
  if (m_pFile == nullptr || rec == nullptr || rec->GetClientId() <= 0) return false;
  const KvDbRec_t* r = rec->GetKvDbRec();
  if (r->sumRecSeqNum > kLastSumRecSeqNum) {
    kvw::ReportMessagef(2, 0, kLogSize, "CKvDb::Commit failed,  seq=%d too big",
                        static_cast<int>(r->sumRecSeqNum));
    return false;
  }
  // Slot 0 of every summary file is its header: a new client needs a number.
  if (insert && r->sumRecSeqNum == 0) return false;
  *st = insert ? m_pFile->Insert(r, sizeof *r, r->clientId)
               : m_pFile->Write(r, sizeof *r, r->clientId);
  return *st == 0;
}

CKvDbRec* CKvDb::orphanMakeNewKvDbRec(int32_t clientId, int32_t fileId, unsigned clientType,
                                      uint32_t createTime, int year, const char* acct,
                                      int* status) {
  int* st = OrIgnored(status);
  *st = 0;
  KvDbRec_t existing{};
  if (GetKvDbRec(clientId, &existing, nullptr)) {
    // The record asked for, made before (the same creation time): accepted.
    // One made without a time given is another caller's, who took the number
    // in the meantime: taking it too would give two families one client.
    if (ClientType(existing) == clientType && (fileId == 0 || fileId == existing.fileId) &&
        createTime != 0 && static_cast<uint32_t>(existing.createTime) == createTime) {
      CKvDbRec* rec = new (std::nothrow) CKvDbRec(&existing);
      if (rec != nullptr) rec->SetActive(true, year, true);
      kvw::ReportMessage(2, 0, "MakeNewKvDbRec record exists");
      return rec;
    }
    *st = kvw::kKvDbDuplicate;
    kvw::ReportMessage(2, 0, "MakeNewKvDbRec failed, dup record exists");
    return nullptr;
  }
  // The ref year has 6 bits; a later year would spill into the client type.
  if (year > kvw::kLastRefYear) {
    *st = -1;
    return nullptr;
  }
  KvDbRec_t r{};
  r.clientId = clientId;
  r.fileId = fileId;
  std::memcpy(r.acct, "    ", 4);
  if (acct != nullptr) {
    std::memset(r.acct, 0, 4);
    std::memcpy(r.acct, acct, strnlen(acct, 4));
  }
  r.createTime = static_cast<int32_t>(createTime != 0 ? createTime : Now());
  r.statusFlags = kvw::kKvDbNewRecord;
  r.aux16 = 1;
  const unsigned refYear = year >= kvw::kActiveYearBase ? unsigned(year - kvw::kActiveYearBase) : 0;
  r.yearInfo = static_cast<uint16_t>(((clientType & 7u) << 12) | ((refYear & 0x3Fu) << 6));
  std::unique_ptr<CKvDbRec> rec(new (std::nothrow) CKvDbRec(&r));
  if (!rec) return nullptr;
  rec->SetActive(true, year, true);

  uint32_t seq = GetNewSumRecSeqNum(st, 0);
  if (seq == 0) return nullptr;
  rec->SetSumRecSeqNum(seq);
  int attempt = 0;
  while (!Commit(rec.get(), true, st)) {
    ++attempt;
    kvw::ReportMessagef(2, 0, kLogSize,
                        "MakeNewKvDbRec commit failed ClientId=%d seq=%d  count=%d, ret=%d",
                        clientId, static_cast<int>(seq), attempt, *st);
    if (*st != rm::kStatusDuplicateKey || attempt >= kInsertAttempts) break;
    const int access = m_pFile->Access(clientId);
    if (access == 0) {
      kvw::ReportMessagef(2, 0, kLogSize, "MakeNewKvDbRec after commit fail access=%d, ClientId=%d",
                          access, clientId);
      *st = kvw::kKvDbDuplicate;
      return nullptr;
    }
    kvw::platform::GetEnv()->SleepMs(kInsertWaitMs);
    seq = GetNewSumRecSeqNum(st, seq);
    if (seq == 0) break;
    rec->SetSumRecSeqNum(seq);
  }
  if (*st != 0) return nullptr;
  rec->SetDirty(false);
  return rec.release();
}

bool CKvDb::Clone(int32_t sourceId, int32_t fileId, int32_t newId, unsigned clientType,
                  int* status) {
  int* st = OrIgnored(status);
  *st = 0;
  if (m_pFile == nullptr) {
    *st = kvw::kKvDbNoFile;
    return false;
  }
  if (newId == sourceId || IsExist(newId)) {
    *st = kvw::kKvDbDuplicate;
    return false;
  }
  if (clientType < 1 || clientType > 4) return false;
  if (newId == fileId) {
    if (clientType != 1) {
      *st = kvw::kKvDbDuplicate;
      return false;
    }
  } else if (clientType != 1 &&
             (g_pCKVFileDir == nullptr || !g_pCKVFileDir->FileExists(fileId, kvw::Ctx().taxYear))) {
    *st = kvw::kKvDbMissing;
    return false;
  }
  KvDbRec_t r{};
  if (!GetKvDbRec(sourceId, &r, nullptr)) {
    *st = IsExist(sourceId) ? kvw::kKvDbUnreadable : kvw::kKvDbMissing;
    return false;
  }
  CKvDbRec rec(&r);
  KvDbRec_t copy = *rec.GetKvDbRec();
  copy.clientId = newId;
  copy.fileId = clientType == 1 ? newId : fileId;
  copy.sumRecSeqNum = GetNewSumRecSeqNum(st, 0);
  if (*st != 0 || copy.sumRecSeqNum == 0) return false;
  copy.createTime = static_cast<int32_t>(Now());
  rec.Init(&copy);
  rec.SetClientType(static_cast<unsigned short>(clientType));
  return Commit(&rec, true, st);
}

bool CKvDb::Remove(int32_t clientId, bool wholeFile) {
  if (m_pFile == nullptr) return false;
  KvDbRec_t r{};
  int32_t fileNumber = clientId;
  if (GetKvDbRec(clientId, &r, nullptr) && r.fileId != 0) fileNumber = r.fileId;
  if (!wholeFile) {
    int st = m_pFile->Remove(clientId, nullptr);
    return st == 0 || st == rm::kStatusKeyNotFound;
  }
  for (;;) {
    KvDbRec_t member{};
    int st = m_pFile->GetFixed(&member, &fileNumber, sizeof fileNumber, kKeyFileId, nullptr);
    if (st == rm::kStatusKeyNotFound) return true;
    if (st != 0) return false;
    // A removal that fails would find the same record again, for ever.
    st = m_pFile->Remove(member.clientId, nullptr);
    if (st != 0) return false;
  }
}

bool CKvDb::Renumber(int32_t oldId, int32_t newId, int* status) {
  int* st = OrIgnored(status);
  *st = 0;
  if (m_pFile == nullptr) return false;
  if (IsExist(newId)) return true;
  KvDbRec_t old{};
  if (!GetKvDbRec(oldId, &old, st)) return false;
  KvDbRec_t moved = old;
  moved.clientId = newId;
  if (moved.fileId == oldId) moved.fileId = newId;
  // The record moves under its own sequence number, which is unique: the old
  // one goes first, and comes back when the new one cannot be written.
  *st = m_pFile->Remove(oldId, nullptr);
  if (*st != 0) return false;
  *st = m_pFile->Write(&moved, sizeof moved, newId);
  if (*st != 0) {
    m_pFile->Insert(&old, sizeof old, oldId);
    return false;
  }
  int32_t linked[kMaxLinkedMembers];
  int n = 0;
  KvDbRec_t rec{};
  KeyWalk family(m_pFile, kKeyFileId);
  int walk = family.First(rm::kOpGetEqual, &oldId, sizeof oldId, &rec);
  while (walk == 0 && rec.fileId == oldId && n < kMaxLinkedMembers) {
    linked[n++] = rec.clientId;
    walk = family.Next(&rec);
  }
  if (n >= kMaxLinkedMembers) return true;
  for (int i = 0; i < n; ++i) {
    if (!GetKvDbRec(linked[i], &rec, nullptr) || rec.fileId != oldId) continue;
    rec.fileId = newId;
    int written = m_pFile->Write(&rec, sizeof rec, rec.clientId);
    if (written != 0) *st = written;
  }
  return true;
}

bool CKvDb::ChangeAcct(int32_t clientId, const char* acct) {
  KvDbRec_t r{};
  if (!GetKvDbRec(clientId, &r, nullptr)) return false;
  CKvDbRec rec(&r);
  rec.ChangeAcct(acct);
  int status = 0;
  return Commit(&rec, false, &status);
}

bool CKvDb::UpdateFromFam(CFam* family) {
  if (family == nullptr || m_pFile == nullptr) return false;
  const bool include = family->GetIncludeInactiveInGet();
  family->SetIncludeInactiveInGet(true);
  const unsigned count = family->GetMemberCount(true);
  for (unsigned i = 0; i < count; ++i) {
    CFamMem* member = family->GetMember(i);
    CKvDbRec* own = member != nullptr ? member->GetCKvDbRec() : nullptr;
    if (own == nullptr) continue;
    KvDbRec_t stored{};
    if (!GetKvDbRec(own->GetClientId(), &stored, nullptr)) continue;
    CKvDbRec rec(&stored);
    if (rec.GetRefYr() >= own->GetRefYr()) continue;
    bool changed = false;
    rec.CopyFromButKeepExistYrForOtherYrs(own, family->GetTaxYear(), &changed);
    if (changed) m_pFile->Write(rec.GetKvDbRec(), sizeof(KvDbRec_t), rec.GetClientId());
  }
  family->SetIncludeInactiveInGet(include);
  return false;
}

CFam* CKvDb::orphanMakeFam(int32_t clientId, int year, bool includeInactive, int* status) {
  int* st = OrIgnored(status);
  if (m_pFile == nullptr) {
    *st = kvw::kKvDbNoFile;
    return nullptr;
  }
  int32_t headId = 0;
  KvDbRec_t head{};
  if (!GetHouseHead(clientId, &headId, &head, nullptr, st)) return nullptr;
  if (!includeInactive && !IsActiveIn(head, year)) return nullptr;
  std::unique_ptr<CFam> family(new (std::nothrow) CFam(&head, year));
  if (!family) return nullptr;
  CFamMem* headMember = family->GetMemberById(headId);
  if (headMember == nullptr) return nullptr;
  headMember->SetMemberNumber(1);

  int number = 2;
  KvDbRec_t rec{};
  const int32_t fileId = head.fileId;
  KeyWalk records(m_pFile, kKeyFileId);
  int walk = records.First(rm::kOpGetEqual, &fileId, sizeof fileId, &rec);
  while (walk == 0 && rec.fileId == fileId) {
    if (rec.clientId > 0 && rec.clientId != headId && (includeInactive || IsActiveIn(rec, year))) {
      CKvDbRec client(&rec);
      auto* member = new (std::nothrow) CFamMem(&client, year);
      if (member != nullptr) {
        member->SetMemberNumber(number);
        if (!family->AddMemberAndTakeOwnership(member)) delete member;
      }
      ++number;  // used up even when the member could not join
    }
    walk = records.Next(&rec);
  }

  if (g_pCKVFileDir == nullptr || !g_pCKVFileDir->FileExists(fileId, year)) {
    return family.release();
  }
  Master masters[kvw::kMaxFamilySections + 1];
  {
    CFamFile file(fileId, year, 0, false);
    for (int n = 1; n <= kvw::kMaxFamilySections; ++n) masters[n] = ReadMaster(file, n);
  }
  if (masters[1].read && !masters[1].unpacked) {
    *st = 1;
    return family.release();
  }

  // Each member takes the member number of the section that carries its
  // creation time; members created in one second are told apart by what the
  // section says of its client (number, names, SIN, birth date), and no
  // number goes to two members.
  const unsigned count = family->GetMemberCount(true);
  std::vector<int> numberOf(count, 0);
  bool taken[kvw::kMaxFamilySections + 1] = {};
  const bool include = family->GetIncludeInactiveInGet();
  family->SetIncludeInactiveInGet(true);
  auto memberAt = [&](unsigned i) { return family->GetMember(i); };
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < count; ++i) {
      CFamMem* m = memberAt(i);
      if (m == nullptr || numberOf[i] != 0 || m->GetCKvDbRec() == nullptr) continue;
      const auto created = static_cast<uint32_t>(m->GetCKvDbRec()->GetKvDbRec()->createTime);
      for (int n = 1; n <= kvw::kMaxFamilySections; ++n) {
        const Master& s = masters[n];
        if (taken[n] || s.createTime == 0 || s.createTime != created) continue;
        if (pass == 0 && !SameClient(s, *m->GetCKvDbRec()->GetKvDbRec())) continue;
        numberOf[i] = n;
        taken[n] = true;
        break;
      }
    }
  }
  std::unique_ptr<CFam> numbered(new (std::nothrow) CFam());
  bool added = false;
  if (numbered) {
    numbered->SetTaxYear(year);
    for (unsigned i = 0; i < count; ++i) {
      CFamMem* m = memberAt(i);
      if (m == nullptr || numberOf[i] == 0) continue;
      auto* copy = new (std::nothrow) CFamMem(m);
      if (copy == nullptr) continue;
      copy->SetMemberNumber(numberOf[i]);
      if (numbered->AddMemberAndTakeOwnership(copy)) {
        added = true;
      } else {
        delete copy;
      }
    }
  }
  family->SetIncludeInactiveInGet(include);
  if (added) {
    numbered->SetIncludeInactiveInGet(include);
    return numbered.release();
  }
  return family.release();
}
