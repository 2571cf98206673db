#include "member/mem_rec_perm.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "clientdb/kvdb_rec.h"
#include "foundation/context.h"
#include "member/bytes.h"
#include "summary/status_bits.h"

namespace bytes = kvw::bytes;
namespace perm = kvw::perm;

namespace {

unsigned ClientTypeOf(const KvDbRec_t& rec) { return (rec.yearInfo >> 12) & 7; }

void SetClientTypeOf(KvDbRec_t* rec, unsigned type) {
  rec->yearInfo = static_cast<uint16_t>((rec->yearInfo & ~0x7000u) | ((type & 7u) << 12));
}

std::string_view TrimTrailingBlanks(std::string_view t) {
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

std::string_view TrimLeadingBlanksAndZeros(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '0')) t.remove_prefix(1);
  return t;
}

// "%3.3s%3.3s%3.3s"-style concatenation of fixed pieces, each cut at a NUL.
int32_t JoinedNumber(const uint8_t* base,
                     std::initializer_list<std::pair<unsigned, unsigned>> parts) {
  std::string joined;
  for (const auto& [offset, width] : parts) joined += bytes::FieldText(base + offset, width);
  return bytes::LeadingNumber(joined);
}

}  // namespace

void perm::BuildFromClientRecord(const KvDbRec_t& rec, bool builtBecauseMissing, uint8_t* out) {
  std::memset(out, 0, kFixedSize);
  bytes::PutI32(out + kClientNumber, rec.clientId);
  const unsigned type = ClientTypeOf(rec);
  const int tax_type = kvw::Ctx().taxType;
  if (tax_type >= 2 && tax_type <= 4) {
    // There offset 68 is the entity's date, which refreshes the client
    // record's keyDate: a family link there would replace the date.
    bytes::PutI32(out + kSpouseLink, rec.keyDate);
  } else {
    bytes::PutI32(out + kSpouseLink, type == 2 ? rec.fileId : 0);
    bytes::PutI32(out + kDependantLink, type == 3 || type == 4 ? rec.fileId : 0);
  }
  const auto* raw = reinterpret_cast<const uint8_t*>(&rec);
  if (tax_type >= 2 && tax_type <= 4) {
    // The entity name is one 20-byte text; splitting it as a person's name
    // would garble it (and the client record refreshed from it).
    bytes::CopyField(out + kName1, 20, bytes::FieldText(raw + 8, 20));
  } else {
    bytes::CopyField(out + kName1, 10, bytes::FieldText(raw + 8, 10));
    bytes::CopyField(out + kName2, 10, bytes::FieldText(raw + 18, 10));
  }
  std::memcpy(out + kAcct, rec.acct, 4);
  bytes::PutU16(out + kAux16, rec.aux16);
  // Formatted into a scratch text first: the fields have no room for a terminator.
  char text[48];
  if (tax_type == 2 || tax_type == 4) {
    std::snprintf(text, sizeof text, "%9.9dRC", static_cast<int>(rec.sin));
  } else {
    const int sin = rec.sin;
    std::snprintf(text, sizeof text, "%3.3d-%3.3d-%3.3d", sin / 1000000, sin / 1000 % 1000,
                  sin % 1000);
  }
  bytes::CopyField(out + kSin, 11, text);
  const int date = rec.keyDate;
  std::snprintf(text, sizeof text, "%2.2d-%2.2d-%4.4d", date % 100, date / 100 % 100, date / 10000);
  bytes::CopyField(out + kBirthDate, 10, text);
  bytes::PutI32(out + kCreateTime, rec.createTime);
  bytes::PutI32(out + kBuiltFlag, builtBecauseMissing ? 1 : 0);
  // What the client record knows of restriction and inactivity: the record
  // refreshes the client record and the summary record from these, so a
  // built record left without them would clear them there.
  if ((rec.statusFlags & kKvDbRestricted) != 0) out[kRestriction] = '1';
  const unsigned inactive_code = (rec.statusFlags >> kKvDbInactCodeShift) & 0x3Fu;
  const unsigned inactive_year = (rec.statusFlags >> kKvDbInactYearShift) & 0x3Fu;
  bytes::PutU16(out + kInactivity, static_cast<uint16_t>(inactive_code | (inactive_year << 6)));
  uint32_t status = 0;
  if (inactive_code != 0) SetStatusBit(0, &status);
  bytes::PutU32(out + kClientStatus, status);
}

CMemRecPerm::CMemRecPerm(kvw::MemRecOwner* parent, const KvDbRec_t* rec)
    : CMemRec(parent, 1, 0), m_nSumRecSeqNum(0) {
  if (rec == nullptr) return;
  uint8_t fixed[perm::kFixedSize];
  perm::BuildFromClientRecord(*rec, false, fixed);
  Set(fixed, perm::kFixedSize, false);
  // Seeded, not loaded: the first read still looks for the stored record.
  m_bLoaded = false;
  m_nSumRecSeqNum = static_cast<int32_t>(rec->sumRecSeqNum);
}

CMemRecPerm::CMemRecPerm(CMemRecPerm* other) : CMemRec(), m_nSumRecSeqNum(0) {
  if (other == nullptr) return;
  m_pParent = other->m_pParent;
  CopyFrom(other);
}

CMemRecPerm::~CMemRecPerm() = default;

void CMemRecPerm::Clean() {
  CMemRec::Clean();
  m_nRecId = 1;
  m_nSumRecSeqNum = 0;
}

bool CMemRecPerm::CopyFrom(CMemRecPerm* source) {
  if (!CMemRec::CopyFrom(source, false)) return false;
  m_nRecId = 1;
  return true;
}

bool CMemRecPerm::Renumber(int32_t, int32_t) { return false; }

bool CMemRecPerm::Get(void* buffer, unsigned capacity, unsigned* outLength) {
  unsigned got = 0;
  bool ok = CMemRec::Get(buffer, capacity, &got, true);
  // Built only when nothing is stored: a failed read or a short buffer must
  // never replace the stored record.
  if (!ok && !m_bLoaded && !m_bLoadFailed) {
    const KvDbRec_t* rec = m_pParent != nullptr ? m_pParent->OwnerClientRecord() : nullptr;
    if (rec != nullptr) {
      uint8_t fixed[perm::kFixedSize];
      perm::BuildFromClientRecord(*rec, true, fixed);
      KeepMembersView(fixed);
      ok = Set(fixed, perm::kFixedSize, true) && CMemRec::Get(buffer, capacity, &got, true);
    }
  }
  if (outLength != nullptr) *outLength = ok ? got : 0;
  if (!ok) return false;
  // A short record (or buffer) is handed out as it is.
  if (got >= perm::kFixedSize && m_pParent != nullptr) FillIn(static_cast<uint8_t*>(buffer));
  return true;
}

void CMemRecPerm::KeepMembersView(uint8_t* built) {
  kvw::MemRecOwner* m = m_pParent;
  // A dependant of the spouse is supported by the spouse, as every read shows
  // it; linked to the head, the summary build would make it the head's.
  int32_t spouse = 0;
  if (kvw::Ctx().taxType == 1 && m->OwnerClientType() == 4 && m->OwnerFamilySpouseId(&spouse)) {
    bytes::PutI32(built + perm::kDependantLink, spouse);
  }
  // The client status bits are kept in the summary record (every read shows
  // its word): storing the built record must not replace them there.
  uint8_t view[perm::kFixedSize];
  std::memcpy(view, built, sizeof view);
  m->OwnerGetNotification(m_nRecId, m_nPlanId, view, sizeof view);
  std::memcpy(built + perm::kClientStatus, view + perm::kClientStatus, 4);
}

void CMemRecPerm::FillIn(uint8_t* copy) {
  kvw::MemRecOwner* m = m_pParent;
  char acct[4];
  m->OwnerAcct(acct);
  std::memcpy(copy + perm::kAcct, acct, 4);
  bytes::PutI32(copy + perm::kClientNumber, m->OwnerClientNumber());
  const unsigned type = m->OwnerClientType();
  copy[perm::kMemberType] = static_cast<uint8_t>(type);
  int32_t head = 0;
  const bool has_head = m->OwnerFamilyHeadId(&head);
  switch (type) {
    case 2:
      std::memcpy(copy + perm::kRelation,
                  bytes::FieldNumber(copy + perm::kCode701, 2) == 7 ? "15" : "02", 2);
      if (has_head) {
        bytes::PutI32(copy + perm::kSpouseLink, head);
        bytes::PutI32(copy + perm::kDependantLink, 0);
      }
      break;
    case 3:
      if (has_head) {
        bytes::PutI32(copy + perm::kSpouseLink, 0);
        bytes::PutI32(copy + perm::kDependantLink, head);
      }
      break;
    case 4: {
      int32_t spouse = 0;
      if (m->OwnerFamilySpouseId(&spouse)) {
        bytes::PutI32(copy + perm::kDependantLink, spouse);
      } else if (has_head) {
        // Without a spouse the head supports the dependant.
        bytes::PutI32(copy + perm::kDependantLink, head);
        copy[perm::kMemberType] = 3;
      }
      break;
    }
    default: {
      const int tax_type = kvw::Ctx().taxType;
      // Tax types 2 and 4 keep the entity date there.
      if (tax_type != 2 && tax_type != 4) bytes::PutI32(copy + perm::kSpouseLink, 0);
      bytes::PutI32(copy + perm::kDependantLink, 0);
      std::memcpy(copy + perm::kRelation, "01", 2);
      break;
    }
  }
}

bool CMemRecPerm::GetFixedLengthFieldData(int code, char* destination, unsigned capacity) {
  struct Field {
    int code;
    unsigned offset;
    unsigned width;
    enum { kTrailing, kNumberLike, kAsStored, kRestriction } treatment;
  };
  static constexpr Field kFields[] = {
      {102, 8, 30, Field::kTrailing},     {103, 38, 30, Field::kTrailing},
      {106, 4, 4, Field::kTrailing},      {107, 82, 11, Field::kTrailing},
      {108, 94, 10, Field::kTrailing},    {701, 104, 2, Field::kNumberLike},
      {702, 106, 1, Field::kAsStored},    {703, 108, 2, Field::kNumberLike},
      {704, 107, 1, Field::kAsStored},    {705, 110, 2, Field::kNumberLike},
      {706, 124, 1, Field::kRestriction},
  };
  const Field* field = nullptr;
  for (const Field& f : kFields) {
    if (f.code == code) field = &f;
  }
  if (field == nullptr) return false;
  if (!m_bLoaded) Load();
  if (m_nLength == 0 || !m_pData) return false;
  std::string_view text;
  if (field->offset < m_nLength) {
    const unsigned width = std::min(field->width, m_nLength - field->offset);
    text = bytes::FieldText(m_pData.get() + field->offset, width);
  }
  switch (field->treatment) {
    case Field::kTrailing:
      text = TrimTrailingBlanks(text);
      break;
    case Field::kNumberLike:
      text = TrimTrailingBlanks(TrimLeadingBlanksAndZeros(text));
      break;
    case Field::kAsStored:
      break;
    case Field::kRestriction:
      if (text != "1" && text != "2") text = {};
      break;
  }
  if (text.size() > 80) text = text.substr(0, 80);
  if (capacity == 0) return true;
  if (destination == nullptr) return false;
  const size_t n = std::min<size_t>(text.size(), capacity - 1);
  if (n != 0) std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
  return true;
}

bool CMemRecPerm::UpdateDbRec(KvDbRec_t* rec, bool* changed, int*) {
  if (changed != nullptr) *changed = false;
  if (rec == nullptr) return false;
  if (!m_bLoaded) Load();
  if (!m_pData || m_nLength < perm::kFixedSize) return false;
  const uint8_t* p = m_pData.get();
  KvDbRec_t before;
  std::memcpy(&before, rec, sizeof before);

  std::memcpy(rec->acct, p + perm::kAcct, 4);
  const int tax_type = kvw::Ctx().taxType;
  if (tax_type >= 2 && tax_type <= 4) {
    bytes::CopyField(rec->name.entityName, 20, bytes::FieldText(p + perm::kName1, 20));
    rec->keyDate = bytes::GetI32(p + perm::kSpouseLink);
    SetClientTypeOf(rec, 1);
  } else {
    bytes::CopyField(rec->name.person.surname, 10, bytes::FieldText(p + perm::kName1, 10));
    bytes::CopyField(rec->name.person.givenName, 9, bytes::FieldText(p + perm::kName2, 9));
    unsigned type = p[perm::kMemberType] & 7u;
    if (type == 0) {
      const int32_t spouse_link = bytes::GetI32(p + perm::kSpouseLink);
      const int32_t dependant_link = bytes::GetI32(p + perm::kDependantLink);
      if (spouse_link == 0 && dependant_link == 0) {
        type = 1;
      } else if (dependant_link == 0) {
        type = 2;
      } else {
        type = dependant_link == rec->fileId || rec->fileId == 0 ? 3 : 4;
      }
    }
    SetClientTypeOf(rec, type);
    rec->sin = JoinedNumber(p, {{82, 3}, {86, 3}, {90, 3}});
    rec->keyDate = JoinedNumber(p, {{100, 4}, {97, 2}, {94, 2}});
    const int32_t code701 = bytes::FieldNumber(p + perm::kCode701, 2);
    const bool flag = !(code701 == 0 || code701 == 2 || code701 == 7);
    rec->statusFlags = static_cast<uint16_t>((rec->statusFlags & 0x7FFFu) | (flag ? 0x8000u : 0u));
  }
  rec->statusFlags =
      static_cast<uint16_t>((rec->statusFlags & ~1u) | (p[perm::kRestriction] == '1' ? 1u : 0u));
  rec->createTime = bytes::GetI32(p + perm::kCreateTime);
  rec->aux16 = bytes::GetU16(p + perm::kAux16);
  if (changed != nullptr) *changed = std::memcmp(&before, rec, sizeof before) != 0;
  return rec->fileId != 0;
}
