/*
 * Edits one client record in memory: identification texts become fixed fields and numbers, and a
 * 16-byte map of active years is kept in step with the window start packed into yearInfo. Lookups
 * by year clamp into that window, and writes near or past its end move it first. Changes therefore
 * read flags under the old start before storing the new one. Most editing calls raise a dirty flag
 * for the caller to act on; nothing here writes to the database.
 */
#include "clientdb/kvdb_rec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using kvw::kActiveYearBase;

// The three yearInfo fields share one word without overlapping, so each setter clears only its own
// mask and keeps the other bits, including bit 15.
constexpr int kWindowYears = 16;
constexpr uint16_t kWindowStartMask = 0x003F;
constexpr int kRefYrShift = 6;
constexpr uint16_t kRefYrMask = 0x003F << kRefYrShift;
constexpr int kClientTypeShift = 12;
constexpr uint16_t kClientTypeMask = 0x0007 << kClientTypeShift;

// strncpy semantics into a fixed field: at most width characters, NUL bytes
// behind a shorter text.
void CopyField(char* field, size_t width, const char* text) {
  size_t i = 0;
  for (; i < width && text[i] != '\0'; ++i) field[i] = text[i];
  for (; i < width; ++i) field[i] = '\0';
}

// The value of the leading decimal digits of text (0 when there are none),
// in 32-bit arithmetic.
int32_t LeadingNumber(const char* text) {
  // Unsigned arithmetic makes an overlong number wrap, where signed overflow would be undefined.
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + uint32_t(*text - '0');
  return static_cast<int32_t>(value);
}

}  // namespace

CKvDbRec::CKvDbRec(int32_t clientId) {
  Clean();
  m_rec.clientId = clientId;
  m_originalClientId = clientId;
}

// The copy takes over the dirty flag but not the removed flag, and its original id is the other's
// current clientId, even if that one was renumbered.
CKvDbRec::CKvDbRec(CKvDbRec* other) {
  Clean();
  if (other != nullptr) {
    Init(other->GetKvDbRec());
    m_dirty = other->IsDirty();
  }
}

CKvDbRec::CKvDbRec(const KvDbRec_t* rec) { Init(rec); }

CKvDbRec::~CKvDbRec() { Clean(); }

void CKvDbRec::Clean() {
  m_dirty = false;
  m_originalClientId = 0;
  m_removed = false;
  std::memset(&m_rec, 0, sizeof m_rec);
}

// Clean runs before the copy, so rec must not point at this object's own record. Null leaves a
// zeroed record.
void CKvDbRec::Init(const KvDbRec_t* rec) {
  Clean();
  if (rec == nullptr) return;
  std::memcpy(&m_rec, rec, sizeof m_rec);
  m_originalClientId = m_rec.clientId;
}

void CKvDbRec::Destroy() { delete this; }

bool CKvDbRec::Load(void*, unsigned) { return false; }

bool CKvDbRec::Serialize(void*, unsigned, unsigned*) { return false; }

unsigned CKvDbRec::GetClientType() const {
  return (m_rec.yearInfo & kClientTypeMask) >> kClientTypeShift;
}

void CKvDbRec::SetClientType(unsigned short type) {
  m_rec.yearInfo = static_cast<uint16_t>((m_rec.yearInfo & ~kClientTypeMask) |
                                         ((type & 0x7u) << kClientTypeShift));
}

// Gives the offset from 1996, not a calendar year: 24 stands for 2020.
unsigned CKvDbRec::GetRefYr() const { return (m_rec.yearInfo & kRefYrMask) >> kRefYrShift; }

bool CKvDbRec::IsDirty() { return m_dirty; }

void CKvDbRec::SetSumRecSeqNum(unsigned n) {
  m_rec.sumRecSeqNum = n;
  m_dirty = true;
}

void CKvDbRec::Remove() {
  m_removed = true;
  m_dirty = true;
}

// True means the two ids were usable, not that a field matched. The original client id stays as it
// was, so both numbers remain available after a renumbering.
bool CKvDbRec::Renumber(int32_t oldId, int32_t newId) {
  if (oldId == 0 || newId == 0 || oldId == newId) return false;
  if (m_rec.clientId == oldId) {
    m_rec.clientId = newId;
    m_dirty = true;
  }
  if (m_rec.fileId == oldId) {
    m_rec.fileId = newId;
    m_dirty = true;
  }
  return true;
}

bool CKvDbRec::ChangeAcct(const char* acct) {
  if (acct == nullptr) return true;
  // Only the first four characters count: "ABCDE" against a stored "ABCD" is no change and leaves
  // the dirty flag alone.
  if (std::strncmp(acct, m_rec.acct, sizeof m_rec.acct) != 0) {
    CopyField(m_rec.acct, sizeof m_rec.acct, acct);
    m_dirty = true;
  }
  return true;
}

void CKvDbRec::SetBasicT1Fields(const char* sin, const char* extraText, const char* birthDate,
                                const char* surname, const char* givenName) {
  if (surname != nullptr) {
    CopyField(m_rec.name.person.surname, sizeof m_rec.name.person.surname, surname);
  }
  if (givenName != nullptr) {
    CopyField(m_rec.name.person.givenName, sizeof m_rec.name.person.givenName, givenName);
  }

  // "123 456 789" and "123456789" give the same number: a text of ten or more
  // characters is read as three groups of three digits with separators.
  int32_t sinValue = 0;
  if (sin != nullptr) {
    if (sin[0] != '\0' && std::strlen(sin) >= 10) {
      char digits[16];
      // The groups start at offsets 0, 4 and 8, which skips one separator after each of the first
      // two.
      std::snprintf(digits, sizeof digits, "%3.3s%3.3s%3.3s", sin, sin + 4, sin + 8);
      sinValue = LeadingNumber(digits);
    } else {
      sinValue = LeadingNumber(sin);
    }
  }
  m_rec.sin = sinValue;

  // dd/mm/yyyy or ddmmyyyy to yyyymmdd.
  int32_t dateValue = 0;
  if (birthDate != nullptr) {
    size_t len = std::strlen(birthDate);
    // Any other length, like a null text, stores 0. "05/03/1980" is joined as "19800305" and gives
    // 19800305.
    if (len == 10 || len == 8) {
      const char* day = birthDate;
      const char* month = birthDate + (len == 10 ? 3 : 2);
      const char* yearText = birthDate + (len == 10 ? 6 : 4);
      char joined[16];
      std::snprintf(joined, sizeof joined, "%4.4s%2.2s%2.2s", yearText, month, day);
      dateValue = LeadingNumber(joined);
    }
  }
  m_rec.keyDate = dateValue;

  if (extraText != nullptr) CopyField(m_rec.extraText, sizeof m_rec.extraText, extraText);
  m_dirty = true;
}

// --- active-year window

void CKvDbRec::SetWindowStart(int start) {
  m_rec.yearInfo =
      static_cast<uint16_t>((m_rec.yearInfo & ~kWindowStartMask) | (start & kWindowStartMask));
}

int CKvDbRec::GetMinYr() const { return kActiveYearBase + WindowStart(); }

int CKvDbRec::GetMaxYr() const { return GetMinYr() + kWindowYears - 1; }

int CKvDbRec::GetExistYrIndex(int year) const {
  // Years outside the window share its edge bytes: for 1996-2011, 1990 gives index 0 and 2020
  // gives 15.
  return std::clamp(year, GetMinYr(), GetMaxYr()) - GetMinYr();
}

bool CKvDbRec::IsActive(int year) const {
  int index = GetExistYrIndex(year);
  // Records of the first window (1996-2011) kept 2011 in byte 14 when byte 15
  // was never written; later years still answer from byte 15.
  if (index == 15 && m_rec.activeYears[15] == 0 && year == 2011 && WindowStart() == 0) {
    index = 14;
  }
  return m_rec.activeYears[index] != 0;
}

void CKvDbRec::SetActiveAllYear(bool active) {
  std::memset(m_rec.activeYears, active ? 1 : 0, sizeof m_rec.activeYears);
}

bool CKvDbRec::AdjustExistYrStart(int newStart) {
  if (newStart <= kActiveYearBase) return false;
  uint8_t moved[kWindowYears];
  // All 16 flags are collected before the start changes, because IsActive reads through the
  // current window. Years past the old end inherit its last flag.
  for (int i = 0; i < kWindowYears; ++i) moved[i] = IsActive(newStart + i) ? 1 : 0;
  std::memcpy(m_rec.activeYears, moved, sizeof moved);
  SetWindowStart((newStart - kActiveYearBase) % 64);
  return true;
}

bool CKvDbRec::SetActive(bool active, int year, bool thisAndLater) {
  if (year < GetMinYr()) return false;
  // A zeroed record (window start 0) takes any later year.
  if (year > GetMaxYr() + 8 && WindowStart() != 0) return false;
  // Moving already at the last year leaves room for the following one: 2011 in a 1996 window moves
  // the start to 2003, putting 2011 at index 8.
  if (year >= GetMaxYr()) AdjustExistYrStart(year - 8);
  // Without thisAndLater, the flag is still written to two years, the given one and the next.
  int last = thisAndLater ? GetMaxYr() : year + 1;
  for (int y = year; y <= last; ++y) m_rec.activeYears[GetExistYrIndex(y)] = active ? 1 : 0;
  return true;
}

bool CKvDbRec::SetKvDbRec(const KvDbRec_t* rec, int year) {
  if (rec == nullptr) return false;
  const KvDbRec_t old = m_rec;
  std::memcpy(&m_rec, rec, sizeof m_rec);

  // Read from the incoming bytes under their own window, before the old history overwrites them.
  bool active = IsActive(year);
  if (year > kActiveYearBase) {
    if (year >= GetMaxYr()) SetWindowStart(year - 4 - kActiveYearBase);
    // The old history, re-indexed to the new window; years outside the old
    // window take its nearest edge byte.
    int oldStart = old.yearInfo & kWindowStartMask;
    // With an old start of 0 and year 2015 in an incoming 1996 window, the new start is 15, so
    // index 0 takes old byte 15 and later ones clamp to it.
    int shift = WindowStart() - oldStart;
    for (int i = 0; i < kWindowYears; ++i) {
      m_rec.activeYears[i] = old.activeYears[std::clamp(i + shift, 0, kWindowYears - 1)];
    }
    SetActive(active, year, false);
  }

  // Compared before the reference year is stamped, so storing identical data does not mark the
  // record dirty by itself.
  if (std::memcmp(&m_rec, &old, sizeof old) == 0) return true;
  if (year >= kActiveYearBase && year <= 2031) {
    m_rec.yearInfo = static_cast<uint16_t>((m_rec.yearInfo & ~kRefYrMask) |
                                           ((year - kActiveYearBase) << kRefYrShift));
  }
  m_dirty = true;
  return true;
}

bool CKvDbRec::CopyFromButKeepExistYrForOtherYrs(CKvDbRec* source, int year, bool* changed) {
  const KvDbRec_t before = m_rec;
  if (source == nullptr) return false;
  // Init also resets the dirty and removed flags and takes the source's id as original id; a
  // difference is reported only through changed.
  Init(source->GetKvDbRec());
  bool active = source->IsActive(year);
  // The window start and its bytes are restored together, since the bytes mean nothing under
  // another start. SetActive may then move both to fit year.
  SetWindowStart(before.yearInfo & kWindowStartMask);
  std::memcpy(m_rec.activeYears, before.activeYears, sizeof m_rec.activeYears);
  SetActive(active, year, false);
  if (changed != nullptr) *changed = std::memcmp(&m_rec, &before, sizeof before) != 0;
  return true;
}
