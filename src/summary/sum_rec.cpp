/*
 * Holds one summary record as a fixed struct with 25 text fields and converts it to and from its
 * stored form. Texts are reached by number through SumTextFieldOf, whose answer depends on the tax
 * type in the global context. Serialize writes an 18-byte header, the fixed part and the nonempty
 * texts as short entries; Load reverses that. CSumRec owns the struct behind m_pRec, which is null
 * after Clear or a failed allocation.
 */
#include "summary/sum_rec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "platform/env.h"
#include "summary/status_bits.h"

namespace kvw {
namespace {

// Entry 0 is a placeholder, so field n is index n. The fields lie back to back: field 1 covers
// bytes 68 to 97 and field 2 starts at 98.
constexpr SumTextField kFields[kSumTextFields + 1] = {
    {0, 0},    {68, 30},  {98, 30},  {128, 41}, {169, 20}, {189, 15}, {204, 15},
    {219, 15}, {234, 30}, {264, 30}, {294, 20}, {314, 8},  {322, 3},  {325, 5},
    {330, 40}, {370, 41}, {411, 41}, {452, 15}, {467, 11}, {478, 10}, {488, 2},
    {490, 21}, {511, 41}, {552, 41}, {593, 41}, {634, 41},
};
static_assert(kFields[kSumTextFields].offset + kFields[kSumTextFields].capacity <=
              sizeof(SumRec_t));

bool WideFirstField() { return Ctx().taxType == 2 || Ctx().taxType == 4; }

// Copies at most n characters of text into a zeroed field.
void PutText(SumRec_t* rec, int field, const char* text, size_t n) {
  // No zero byte is written, so the field must be cleared beforehand, and a text that fills the
  // capacity ends without one.
  SumTextField f = SumTextFieldOf(field);
  char* dst = reinterpret_cast<char*>(rec) + f.offset;
  size_t i = 0;
  for (; i < n && i < f.capacity && text[i] != '\0'; ++i) dst[i] = text[i];
}

}  // namespace

SumTextField SumTextFieldOf(int n) {
  // Capacity 0 makes reads empty and writes do nothing; Load relies on this to skip unknown field
  // numbers.
  if (n < 1 || n > kSumTextFields) return {0, 0};
  // The wide field covers bytes 68 to 127. Field 2 still answers 98, so the two share bytes.
  if (n == 1 && WideFirstField()) return {68, 60};
  return kFields[n];
}

std::string GetSumText(const SumRec_t& rec, int n) {
  SumTextField f = SumTextFieldOf(n);
  const char* p = reinterpret_cast<const char*>(&rec) + f.offset;
  return std::string(p, strnlen(p, f.capacity));
}

void SetSumText(SumRec_t* rec, int n, const char* text) {
  SumTextField f = SumTextFieldOf(n);
  if (f.capacity == 0) return;
  // Clearing the whole field removes the tail of a longer former text, and copying at most
  // capacity - 1 keeps the last byte zero. text must not point into the same field.
  std::memset(reinterpret_cast<char*>(rec) + f.offset, 0, f.capacity);
  if (text != nullptr) PutText(rec, n, text, f.capacity - 1u);
}

}  // namespace kvw

using kvw::SumTextField;
using kvw::SumTextFieldOf;

CSumRec::CSumRec() : m_pRec(nullptr), m_bReleased(false) { Init(); }

CSumRec::CSumRec(const KvDbRec_t* client) : m_pRec(nullptr), m_bReleased(false) { Init(client); }

CSumRec::CSumRec(CKvDbRec* client) : m_pRec(nullptr), m_bReleased(false) {
  Init(client != nullptr ? client->GetKvDbRec() : nullptr);
}

CSumRec::CSumRec(const SumRec_t* rec) : m_pRec(nullptr), m_bReleased(false) {
  Init();
  if (m_pRec != nullptr && rec != nullptr) std::memcpy(m_pRec, rec, sizeof *m_pRec);
}

CSumRec::~CSumRec() { Clear(); }

// Clear deletes a non-null m_pRec, so constructors must set it to null before calling this. It
// also sets m_bReleased, hence the reset afterwards.
void CSumRec::Init() {
  Clear();
  m_pRec = new (std::nothrow) SumRec_t();
  m_bReleased = false;
}

void CSumRec::Init(const KvDbRec_t* client) {
  Init();
  if (m_pRec == nullptr || client == nullptr) return;
  SumRec_t& r = *m_pRec;
  r.clientId = client->clientId;
  r.createTime = client->createTime;
  r.seqNum = client->sumRecSeqNum;
  r.lastDate = static_cast<int32_t>(kvw::platform::GetEnv()->NowUnix());
  std::memcpy(r.acct, client->acct, sizeof r.acct);
  uint32_t flags = client->statusFlags & kvw::kKvDbRestricted;
  // Bits 12 to 14 of yearInfo become the client type: 0x3000 gives 3.
  flags |= static_cast<uint32_t>((client->yearInfo >> 12) & 0x7) << kvw::kSumClientTypeShift;
  r.flags = flags;
  r.sin = client->sin;
  r.keyDate = client->keyDate;
  kvw::PutText(&r, 15, client->extraText, sizeof client->extraText);
  const char* name = client->name.entityName;
  if (kvw::Ctx().taxType == 1) {
    kvw::PutText(&r, 1, name, 10);
    kvw::PutText(&r, 2, name + 10, 10);  // the given name and the name tail
  } else {
    kvw::PutText(&r, 1, name, 20);
  }
}

void CSumRec::Clear() {
  if (m_pRec != nullptr) {
    delete m_pRec;
    m_pRec = nullptr;
    m_bReleased = true;
  }
}

// The object must come from new and must not be used afterwards.
void CSumRec::Destroy() { delete this; }

bool CSumRec::Serialize(void* buffer, unsigned capacity, unsigned* length) const {
  if (m_pRec == nullptr || buffer == nullptr || capacity < kvw::kSumStoredTextStart) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  std::memset(out, 0, capacity);
  std::memcpy(out + 18, m_pRec, kvw::kSumFixedSize);

  const char* rec = reinterpret_cast<const char*>(m_pRec);
  const size_t room = capacity - kvw::kSumStoredTextStart;
  unsigned char* texts = out + kvw::kSumStoredTextStart;
  size_t t = 0;
  // An entry is the field number, the characters and a zero: "AB" in field 4 becomes 04 41 42 00.
  // Empty fields take no space.
  for (int n = 1; n <= kvw::kSumTextFields; ++n) {
    SumTextField f = SumTextFieldOf(n);
    const char* text = rec + f.offset;
    // Each entry needs its field number, one character and its zero byte.
    if (text[0] == '\0' || t + 2 >= room) continue;
    size_t len = strnlen(text, f.capacity);
    len = std::min(len, room - t - 2);  // cut so that the zero byte still fits
    texts[t++] = static_cast<unsigned char>(n);
    std::memcpy(texts + t, text, len);
    t += len;
    texts[t++] = 0;
  }

  // The text length goes into the buffer's copy of the flags only, so the record itself stays
  // unchanged.
  uint32_t flags;
  std::memcpy(&flags, out + 18 + offsetof(SumRec_t, flags), sizeof flags);
  flags = (flags & ~kvw::kSumTextLenMask) |
          ((static_cast<uint32_t>(t) << kvw::kSumTextLenShift) & kvw::kSumTextLenMask);
  std::memcpy(out + 18 + offsetof(SumRec_t, flags), &flags, sizeof flags);

  const unsigned dataLength = static_cast<unsigned>(kvw::kSumFixedSize + t);
  KVW_FLAT_SetDataLenInHeader(out, static_cast<int32_t>(dataLength));
  if (length != nullptr) *length = dataLength;
  return true;
}

bool CSumRec::Load(const void* buffer, unsigned length) {
  if (m_pRec == nullptr) {
    Init();
    if (m_pRec == nullptr) return false;
  }
  std::memset(m_pRec, 0, sizeof *m_pRec);
  // Input shorter than the header counts as a blank record, not as a failure.
  if (buffer == nullptr || length < 18) return true;
  const auto* in = static_cast<const unsigned char*>(buffer);
  // A form cut short inside its fixed part keeps what is there; the rest reads as zero.
  std::memcpy(m_pRec, in + 18, std::min<size_t>(kvw::kSumFixedSize, length - 18));

  // The smaller of the real and the declared length wins, so a header that claims too much cannot
  // lead the loop past the buffer.
  size_t end = std::min<size_t>(length, 18 + static_cast<size_t>(KVW_FLAT_GetDataLenFromHeader(
                                                 reinterpret_cast<const RecBuffHdr_t*>(in))));
  char* rec = reinterpret_cast<char*>(m_pRec);
  size_t pos = kvw::kSumStoredTextStart;
  while (pos < end) {
    int n = in[pos++];
    SumTextField f = SumTextFieldOf(n);
    size_t kept = 0;
    while (pos < end && in[pos] != 0) {
      // Characters beyond the capacity are dropped but still consumed, so the next entry starts in
      // the right place.
      if (kept + 1 < f.capacity) rec[f.offset + kept++] = static_cast<char>(in[pos]);
      ++pos;
    }
    ++pos;  // the zero byte
  }
  return true;
}

bool CSumRec::ChangeAcct(const char* acct) {
  if (m_pRec != nullptr && acct != nullptr) {
    // Four characters, as the field holds them; a shorter text leaves zeros.
    char four[4] = {};
    for (size_t i = 0; i < sizeof four && acct[i] != '\0'; ++i) four[i] = acct[i];
    std::memcpy(m_pRec->acct, four, sizeof four);
  }
  return true;
}

bool CSumRec::Renumber(int32_t oldId, int32_t newId) {
  if (m_pRec == nullptr || m_pRec->clientId != oldId) return false;
  m_pRec->clientId = newId;
  return true;
}

// This and the setters below use m_pRec without a check, so the record must not have been cleared.
void CSumRec::SetLastDate(int32_t date) { m_pRec->lastDate = date; }

void CSumRec::SetRestricted(bool restricted) {
  if (restricted) {
    m_pRec->flags |= kvw::kSumRestricted;
  } else {
    m_pRec->flags &= ~kvw::kSumRestricted;
  }
}

void CSumRec::SetSumRecSeqNum(int seq) { m_pRec->seqNum = static_cast<uint32_t>(seq); }

void CSumRec::SetCalcSavelevel() {
  m_pRec->calcSaveLevel = static_cast<uint16_t>(m_pRec->saveLevel);
}

void CSumRec::SetSaveLevelOfPrevYrWhenRollOver(unsigned level) {
  // Only the low 16 bits are kept, so 65537 becomes 1.
  m_pRec->prevYrSaveLevel = static_cast<uint16_t>(level);
}

// A plausibility check: a zeroed record fails it, but passing does not prove that the texts are
// intact.
bool CSumRec::IsGoodDecryption() const {
  return m_pRec != nullptr && m_pRec->clientId > 0 && m_pRec->seqNum != 0;
}

// Id and sequence number must both agree, but one of creation time and key date is enough.
bool CSumRec::IsMatch(const KvDbRec_t* client) const {
  if (client == nullptr || m_pRec == nullptr) return false;
  return m_pRec->clientId == client->clientId && m_pRec->seqNum == client->sumRecSeqNum &&
         (m_pRec->createTime == client->createTime || m_pRec->keyDate == client->keyDate);
}

void CSumRec::GetClientName(char* buffer, unsigned length, int) const {
  if (buffer == nullptr || length == 0) return;
  char name[61] = {};
  if (m_pRec != nullptr) {
    // Each half is padded to exactly 30 characters, which with the zero byte fills all 61. A wide
    // name simply runs on into the second half.
    std::snprintf(name, sizeof name, "%-30.30s%-30.30s", m_pRec->text, m_pRec->text + (98 - 68));
  }
  std::strncpy(buffer, name, length);
}

bool CSumRec::IsOnPrintQ() const {
  return m_pRec != nullptr && m_pRec->printStatus != 0 && m_pRec->yearStatus != 0;
}

bool CSumRec::IsOnEfileQRules(char code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 13:
    case 14:
      return true;
    default:
      return false;
  }
}

bool CSumRec::IsOnEfileQ() const {
  if (m_pRec == nullptr || m_pRec->yearStatus == 0) return false;
  const uint32_t y = m_pRec->yearStatus;
  const bool t1 = kvw::Ctx().taxType == 1;
  // For tax type 1, 0x0502 holds the codes 5 and 2; for other types 0x5002 does. Status bit 11
  // holds back the upper code and bit 31 the lower one.
  const uint16_t codes = m_pRec->efileCodes;
  if (t1 && GetStatusBit(11, y) && GetStatusBit(24, y) && !GetStatusBit(21, y)) return true;

  // Tax type 1 keeps the two codes as bytes; the others as 4-bit fields.
  const char top = t1 ? static_cast<char>(codes >> 8) : static_cast<char>(codes >> 12);
  if (IsOnEfileQRules(top) && !GetStatusBit(11, y)) return true;
  const char first = t1 ? static_cast<char>(codes & 0xFF) : static_cast<char>(codes & 0x0F);
  if (IsOnEfileQRules(first) && !GetStatusBit(31, y)) return true;

  const std::string status = kvw::GetSumText(*m_pRec, 25);
  if (status.find(":REQ") != std::string::npos || status.find(":ERR") != std::string::npos) {
    return true;
  }
  // Tax type 2 also uses the two middle 4-bit fields, which no status bit holds back: 0x0530 gives
  // 3 and 5.
  if (kvw::Ctx().taxType == 2) {
    return IsOnEfileQRules(static_cast<char>((codes >> 4) & 0x0F)) ||
           IsOnEfileQRules(static_cast<char>((codes >> 8) & 0x0F));
  }
  return false;
}
