// How a member keeps its summary record in step with its records: the
// notifications on every read and dirty write of a record, the build from the
// permanent record, and the full rebuild before a commit with the yearly
// record's values and the list of form statuses.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "foundation/context.h"
#include "foundation/crc32.h"
#include "member/bytes.h"
#include "member/fam_mem.h"
#include "member/keyword_area.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "summary/status_bits.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"

namespace bytes = kvw::bytes;
namespace kwarea = kvw::kwarea;
namespace perm = kvw::perm;

namespace {

constexpr unsigned kTextStart = offsetof(SumRec_t, text);

// Writes a text field the way the summary build always has: at most the
// field's capacity in characters, NUL-padded, no NUL when the text fills it.
void WriteField(SumRec_t* s, int field, std::string_view text) {
  const kvw::SumTextField f = kvw::SumTextFieldOf(field);
  if (f.capacity == 0) return;
  bytes::CopyField(reinterpret_cast<uint8_t*>(s) + f.offset, f.capacity, text);
}

void EmptyField(SumRec_t* s, int field) { WriteField(s, field, {}); }

// Copies width bytes from the permanent record into the summary at offset and
// clears trailing blanks and NULs back to (not including) the first character.
void CopyName(SumRec_t* s, unsigned offset, const uint8_t* from, unsigned width) {
  auto* dst = reinterpret_cast<uint8_t*>(s) + offset;
  std::memcpy(dst, from, width);
  for (unsigned i = width - 1; i > 0 && (dst[i] == ' ' || dst[i] == 0); --i) dst[i] = 0;
}

// The number a form status value stands for: that of its last blank-separated
// word, or of the whole text when it has no blank after its first character.
int32_t ValueNumber(std::string_view text) {
  const size_t blank = text.size() > 1 ? text.find_last_of(' ') : std::string_view::npos;
  if (blank != std::string_view::npos && blank >= 1)
    return bytes::LeadingNumber(text.substr(blank));
  return bytes::LeadingNumber(text);
}

struct KeywordField {
  int16_t keyword;
  int field;
};

constexpr KeywordField kPermT1[] = {
    {1016, 9},  {1017, 10},  {1019, 11},  {1020, 5},   {1055, 6},
    {7001, 12}, {11007, 20}, {12173, 13}, {12833, 15}, {13270, 14},
    {14278, 7}, {14375, 3},  {14376, 4},  {14469, 16}, {14622, 19},
};
constexpr KeywordField kPermT2T4[] = {
    {116, 14},  {135, 15},  {20031, 18}, {20180, 9},  {20190, 10}, {20200, 12}, {20220, 11},
    {20240, 8}, {20250, 6}, {20260, 7},  {20270, 13}, {20608, 5},  {27280, 16},
};
constexpr KeywordField kPermT3[] = {
    {116, 14},   {135, 15},   {11035, 6},  {30011, 17}, {30013, 9}, {30014, 10},
    {30015, 12}, {30017, 11}, {30020, 13}, {30031, 5},  {30032, 7}, {30072, 8},
};
constexpr KeywordField kYearlyT1[] = {
    {11007, 20}, {14375, 3}, {14376, 4}, {14469, 16}, {15642, 22}, {15643, 23}, {15644, 24},
};
constexpr KeywordField kYearlyT2[] = {
    {116, 14},   {135, 15},   {20031, 18}, {20180, 9},  {20190, 10}, {20200, 12},
    {20220, 11}, {20240, 8},  {20250, 6},  {20260, 7},  {20270, 13}, {20608, 5},
    {27280, 16}, {28411, 22}, {28412, 23}, {28413, 24},
};
constexpr KeywordField kYearlyT3After[] = {
    {14469, 16}, {15642, 22}, {15643, 23}, {15644, 24}, {15645, 25},
};

template <size_t N>
int FieldFor(const KeywordField (&table)[N], int16_t keyword) {
  for (const KeywordField& k : table) {
    if (k.keyword == keyword) return k.field;
  }
  return 0;
}

// ----- form statuses

struct FormRow {
  const char* name;
  int from_year;
  int16_t ack_keyword;
  int32_t ack_values[2];
  int16_t err_keyword;
  int32_t err_value;      // 0 accepts every value
  int16_t req_keyword;    // 0: the form has no request keyword
  int32_t req_values[2];  // a first value of 0 accepts every value
};

constexpr FormRow kFormsT1[] = {
    {"T1135", 2015, 12502, {40, 42}, 15941, 0, 13552, {6, 2}},
    {"REP", 2016, 12502, {33, 0}, 15560, 0, 7004, {1, 0}},
    {"EPAD", 2016, 16061, {49, 0}, 16059, 0, 16048, {4, 5}},
    {"QAtt", 2018, 12502, {55, 0}, 16520, 0, 16458, {0, 0}},
    {"QAtt(TP1)", 2018, 12502, {53, 0}, 16487, 0, 16456, {0, 0}},
    {"MR-69", 2019, 12502, {60, 0}, 16592, 0, 16596, {1, 2}},
};

constexpr FormRow kFormsCorp[] = {
    {"T1135", 2016, 12502, {40, 42}, 15941, 0, 26370, {6, 2}},
    {"T1134", 2017, 12502, {56, 57}, 28157, 0, 26370, {1, 5}},
    {"T106", 2017, 12502, {54, 55}, 28154, 0, 26570, {0, 0}},
    {"REP", 2018, 12502, {58, 0}, 27048, 0, 241, {1, 0}},
    {"REPX", 2018, 12502, {59, 0}, 28349, 0, 241, {2, 0}},
    {"MR-69", 2019, 12502, {60, 0}, 16592, 0, 28903, {0, 0}},
    {"T1135E", 2022, 12502, {61, 0}, 29505, 0, 29500, {1, 0}},
    {"T1134E", 2022, 12502, {63, 0}, 29506, 0, 29509, {1, 0}},
    {"T106E", 2022, 12502, {64, 0}, 29507, 0, 29508, {1, 0}},
};

class FormStatusWalk {
 public:
  explicit FormStatusWalk(int taxType) {
    if (taxType == 1) {
      rows_.assign(std::begin(kFormsT1), std::end(kFormsT1));
    } else {
      rows_.assign(std::begin(kFormsCorp), std::end(kFormsCorp));
      for (FormRow& r : rows_) {
        const std::string_view name = r.name;
        if (taxType == 3 && name == "T1135") {
          r.from_year = 2022;
          r.req_keyword = 30076;
          r.req_values[0] = 7;
          r.req_values[1] = 2;
        }
        if (taxType == 4 && (name == "T1134" || name == "T106")) r.req_keyword = 0;
      }
    }
    levels_.assign(rows_.size(), 0);
    texts_.assign(rows_.size(), nullptr);
    corporate_ = taxType != 1;
  }

  void Visit(int16_t keyword, std::string_view text, bool recu, int libraryYear) {
    const int32_t number = ValueNumber(text);
    for (size_t i = 0; i < rows_.size(); ++i) {
      const FormRow& r = rows_[i];
      if (r.from_year > libraryYear) continue;
      int& level = levels_[i];
      if (keyword == r.ack_keyword && (number == r.ack_values[0] || number == r.ack_values[1]) &&
          level < 3) {
        level = 3;
        texts_[i] = recu ? "RECU" : "ACK";
      } else if (keyword == r.err_keyword && (r.err_value == 0 || r.err_value == number) &&
                 level < 2) {
        level = 2;
        texts_[i] = "ERR";
      } else if (r.req_keyword != 0 && keyword == r.req_keyword &&
                 (r.req_values[0] == 0 || r.req_values[0] == number || r.req_values[1] == number) &&
                 level < 1) {
        level = 1;
        texts_[i] = "REQ";
      }
      total_ += level;
    }
  }

  // After the walk: the electronic forms of later years replace their older
  // rows.
  void Finish() {
    if (!corporate_) return;
    const std::pair<const char*, const char*> replaced[] = {
        {"T1135E", "T1135"}, {"T1134E", "T1134"}, {"T106E", "T106"}};
    for (const auto& [newer, older] : replaced) {
      const size_t n = Index(newer);
      const size_t o = Index(older);
      if (n < rows_.size() && o < rows_.size() && levels_[n] != 0) {
        levels_[o] = 0;
        texts_[o] = nullptr;
      }
    }
  }

  bool HasTotal() const { return total_ != 0; }

  // "T1135:REQ,REP:ACK": requests first, then errors, then acknowledgements.
  std::string List() const {
    std::string list;
    for (int level = 1; level <= 3; ++level) {
      for (size_t i = 0; i < rows_.size(); ++i) {
        if (levels_[i] != level || texts_[i] == nullptr) continue;
        if (!list.empty()) list += ',';
        list += rows_[i].name;
        list += ':';
        list += texts_[i];
      }
    }
    return list;
  }

 private:
  size_t Index(std::string_view name) const {
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (name == rows_[i].name) return i;
    }
    return rows_.size();
  }

  std::vector<FormRow> rows_;
  std::vector<int> levels_;
  std::vector<const char*> texts_;
  long total_ = 0;
  bool corporate_ = false;
};

void WriteFormList(SumRec_t* s, const FormStatusWalk& walk) {
  if (!walk.HasTotal()) return;
  WriteField(s, 25, walk.List());
  // The list is followed by a NUL also when it fills the field; that byte is
  // the last of the record.
  const kvw::SumTextField f = kvw::SumTextFieldOf(25);
  if (f.offset + f.capacity < sizeof(SumRec_t))
    reinterpret_cast<uint8_t*>(s)[f.offset + f.capacity] = 0;
}

// Calls fn(keyword, value) for every keyword of a record's keyword area.
template <class Fn>
void ForEachKeyword(const CMemRec* rec, Fn&& fn) {
  const unsigned start = rec->KeywordAreaStart();
  if (start == 0 || rec->Data() == nullptr) return;
  const std::span<const uint8_t> area(rec->Data(), rec->GetRecLen());
  kwarea::ForEachEntry(area, start, kwarea::Stop::kShortTail, [&](const kwarea::Entry& e) {
    fn(e.keyword, kwarea::ValueOf(area, e));
    return true;
  });
}

SumRec_t* RecordOf(CSumRec* s) { return s != nullptr ? s->GetSumRec() : nullptr; }

}  // namespace

// ----- notifications

void CFamMemAllData::GetRecBuffNotification(int recordId, int planId, void* buffer,
                                            unsigned length) {
  SumRec_t* s = RecordOf(m_pSumRec);
  if (s == nullptr || buffer == nullptr) return;
  auto* b = static_cast<uint8_t*>(buffer);
  switch (recordId) {
    case 1:
      if (length < perm::kFixedSize) return;
      bytes::PutU32(b + perm::kClientStatus, s->clientStatus);
      std::memcpy(b + perm::kAcct, s->acct, 4);
      b[perm::kMemberType] = static_cast<uint8_t>(GetClientType());
      return;
    case 11:
    case 12:
      if (planId == 0 && length >= 100) bytes::PutU16(b + 74, s->efileCodes);
      return;
    case 22:
      if (planId == 0 && length >= 20) bytes::PutU32(b + 14, s->yearStatus);
      return;
    case 30:
      if (planId == 0 && length >= 100) {
        bytes::PutI32(b + 66, s->printStatus);
        bytes::PutU16(b + 74, s->efileCodes);
      }
      return;
    default:
      return;
  }
}

void CFamMemAllData::SetRecBuffNotification(int recordId, int planId, const void* source,
                                            unsigned length) {
  SumRec_t* s = RecordOf(m_pSumRec);
  if (s == nullptr) return;
  if (length != 0 && source == nullptr) return;
  const auto* b = static_cast<const uint8_t*>(source);
  if (recordId == 1) {
    if (length < perm::kFixedSize) return;
    s->clientStatus = bytes::GetU32(b + perm::kClientStatus);
    std::memcpy(s->acct, b + perm::kAcct, 4);
    s->flags = (s->flags & ~kvw::kSumRestricted) | (b[perm::kRestriction] == '1' ? 1u : 0u);
    return;
  }
  if (planId != 0) return;
  switch (recordId) {
    case 22:
      if (length >= 20) {
        s->yearStatus = bytes::GetU32(b + 14);
        s->yearlyCode = bytes::GetU16(b + 18) & 0x0F;
      } else if (length == 0) {
        s->yearStatus = 0;
        s->yearlyCode = 0;
      }
      return;
    case 23:
      if (length >= 20) {
        s->calcSaveLevel = static_cast<uint16_t>(kvw::Crc32(b + 20, length - 20));
      } else if (length == 0) {
        s->calcSaveLevel = 0;
      }
      return;
    case 30:
      if (length >= 100) {
        s->printStatus = bytes::GetI32(b + 66);
        const uint16_t w = bytes::GetU16(b + 74);
        const int tax_type = kvw::Ctx().taxType;
        if (tax_type == 1 || tax_type == 2) {
          s->efileCodes = w;
        } else if (tax_type == 3 || tax_type == 4) {
          s->efileCodes = static_cast<uint16_t>((s->efileCodes & 0x0FF0) | (w & 0xF00F));
        }
      } else if (length == 0) {
        s->printStatus = 0;
        s->efileCodes = 0;
      }
      return;
    default:
      if (recordId >= 31 && recordId <= 39 && length >= 100) {
        const uint16_t w = bytes::GetU16(b + 74);
        uint16_t codes = s->efileCodes;
        for (int shift = 0; shift < 16; shift += 4) {
          const uint16_t group = static_cast<uint16_t>(0xF << shift);
          if ((w & group) != 0) codes = static_cast<uint16_t>((codes & ~group) | (w & group));
        }
        s->efileCodes = codes;
      }
      return;
  }
}

// ----- the build from the permanent record

bool CMemRecPerm::BuildSumRec(SumRec_t* summary, int*) {
  if (summary == nullptr) return false;
  if (!m_bLoaded && !Load() && IsNothingStored()) {
    // The permanent record is never missing: with nothing stored it is the
    // one its read builds from the client record (and stores at the commit).
    // Refusing here would leave a new member without a summary record.
    uint8_t built[perm::kFixedSize];
    unsigned got = 0;
    Get(built, sizeof built, &got);
  }
  if (!m_pData || m_nLength < perm::kFixedSize) return false;
  const uint8_t* p = m_pData.get();  // refreshed after the member type change
  const int tax_type = kvw::Ctx().taxType;
  SumRec_t* s = summary;

  if (tax_type == 1) {
    const kvw::SumTextField f1 = kvw::SumTextFieldOf(1);
    const kvw::SumTextField f2 = kvw::SumTextFieldOf(2);
    CopyName(s, f1.offset, p + perm::kName1, 30);
    CopyName(s, f2.offset, p + perm::kName2, 30);
  } else {
    CopyName(s, kTextStart, p + perm::kName1, 60);
  }
  s->clientId = bytes::GetI32(p + perm::kClientNumber);
  s->createTime = bytes::GetI32(p + perm::kCreateTime);
  s->lastDate = bytes::GetI32(p + perm::kSaveLevel);
  std::memcpy(s->acct, p + perm::kAcct, 4);

  if (tax_type == 1) {
    unsigned type = p[perm::kMemberType];
    if (type < 1 || type > 4) type = m_pParent != nullptr ? m_pParent->OwnerClientType() : 0;
    s->flags =
        (s->flags & ~(7u << kvw::kSumClientTypeShift)) | ((type & 7u) << kvw::kSumClientTypeShift);
    const int32_t dependant_link = bytes::GetI32(p + perm::kDependantLink);
    int32_t head = 0;
    if (m_pParent != nullptr) m_pParent->OwnerFamilyHeadId(&head);
    if (dependant_link != 0 && head != 0) type = dependant_link == head ? 3 : 4;
    // A spouse link wins over a dependant link.
    if (bytes::GetI32(p + perm::kSpouseLink) != 0) type = 2;
    if (m_pParent != nullptr) m_pParent->OwnerChangeMemberType(type);
    // The member may have stored the record again: read on from its bytes as
    // they are now.
    if (!m_pData || m_nLength < perm::kFixedSize) return false;
    p = m_pData.get();
  }

  const kvw::Context& ctx = kvw::Ctx();
  const int32_t client = m_pParent != nullptr ? m_pParent->OwnerClientNumber() : s->clientId;
  if (ctx.user.rollOverFlag != 0 && (ctx.rollOverClientId == 0 || ctx.rollOverClientId == client)) {
    unsigned level = 0;
    const int year = (m_pParent != nullptr ? m_pParent->OwnerFamilyTaxYear() : ctx.taxYear) - 1;
    if (g_pCSumFileMgr != nullptr) {
      if (CSumFile* file = g_pCSumFileMgr->GetSumFile(year, true)) {
        int err = 0;
        std::unique_ptr<CSumRec> last(
            file->orphanSumRec(static_cast<unsigned>(m_nSumRecSeqNum), &err));
        if (last && last->GetSumRec() != nullptr) level = last->GetSumRec()->calcSaveLevel;
      }
    }
    s->prevYrSaveLevel = static_cast<uint16_t>(level != 0 ? level : 1);
  }

  if (tax_type >= 2 && tax_type <= 4) {
    s->keyDate = bytes::GetI32(p + perm::kSpouseLink);
    if (tax_type != 3) s->sin = bytes::FieldNumber(p + perm::kSin, 11);
  } else {
    std::string sin;
    for (unsigned at : {82u, 86u, 90u}) sin += bytes::FieldText(p + at, 3);
    s->sin = bytes::LeadingNumber(sin);
    std::string date;
    date += bytes::FieldText(p + 100, 4);
    date += bytes::FieldText(p + 97, 2);
    date += bytes::FieldText(p + 94, 2);
    s->keyDate = bytes::LeadingNumber(date);
  }

  s->builtFromMember = 1;
  uint32_t flags = s->flags;
  flags = (flags & ~(0x3Fu << 5)) |
          ((static_cast<uint32_t>(bytes::FieldNumber(p + perm::kCode703, 2)) & 0x3F) << 5);
  flags = (flags & ~(1u << 4)) | (p[perm::kCode704] == '2' ? 1u << 4 : 0u);
  flags = (flags & ~(1u << 11)) | (p[perm::kCode702] == '2' ? 1u << 11 : 0u);
  flags = (flags & ~1u) | (p[perm::kRestriction] & 1u);
  flags &= ~(1u << 12);
  s->flags = flags;
  const unsigned inactivity = bytes::GetU16(p + perm::kInactivity);
  const int32_t code701 = bytes::FieldNumber(p + perm::kCode701, 2);
  const bool flag701 = !(code701 == 0 || code701 == 2 || code701 == 7);
  s->inactivity = static_cast<uint16_t>((s->inactivity & 0xC000) | (inactivity & 0x0FFF) |
                                        (flag701 ? 0x1000 : 0));

  ForEachKeyword(this, [&](int16_t keyword, std::string_view value) {
    const std::string_view text = kwarea::FirstPart(value);
    int field = 0;
    if (tax_type == 1) {
      if (keyword == 703) {
        s->flags = (s->flags & ~(0x3Fu << 5)) |
                   ((static_cast<uint32_t>(bytes::LeadingNumber(text)) & 0x3F) << 5);
        return;
      }
      field = FieldFor(kPermT1, keyword);
    } else if (tax_type == 3) {
      field = FieldFor(kPermT3, keyword);
    } else {
      field = FieldFor(kPermT2T4, keyword);
    }
    if (field == 0) return;
    WriteField(s, field, keyword == 11007 ? std::string_view("1") : text);
  });
  return true;
}

// ----- the rebuild before a commit

bool CFamMemAllData::UpdateSumRec() {
  SumRec_t* s = RecordOf(m_pSumRec);
  CMemRecPerm* p = s != nullptr ? GetPermRec() : nullptr;
  if (s == nullptr || p == nullptr) return false;
  CMemRec* yearly = GetRec(22, 0);
  const int tax_type = kvw::Ctx().taxType;
  const int library_year = kvw::Ctx().taxYear;

  if (p->IsDirty() || (yearly != nullptr && yearly->IsDirty())) {
    // A permanent record that cannot be read or is too short builds nothing:
    // the summary record stays as it was, and is not to be stored as this
    // commit's.
    const SumRec_t before = *s;
    std::memset(reinterpret_cast<uint8_t*>(s) + kTextStart, 0, sizeof(SumRec_t) - kTextStart);
    if (s->seqNum == 0 && m_pClientRec != nullptr) {
      s->seqNum = m_pClientRec->GetKvDbRec()->sumRecSeqNum;
    }
    if (!p->BuildSumRec(s, nullptr)) {
      *s = before;
      m_bSumRecRefused = true;
      return false;
    }
    m_bSumRecRefused = false;
    s->clientId = m_nClientNumber;
    if (yearly != nullptr && (yearly->IsLoaded() || yearly->Load())) {
      const bool recu = (s->flags & (1u << 4)) != 0;  // as the build just set it
      FormStatusWalk walk(tax_type);
      if (tax_type == 1) {
        EmptyField(s, 3);
        EmptyField(s, 4);
      }
      ForEachKeyword(yearly, [&](int16_t keyword, std::string_view value) {
        const std::string_view text = kwarea::FirstPart(value);
        if (tax_type == 2) {
          if (keyword == 20010) {
            if (text.size() > 5) {
              // Taken in 64 bits: a stored year of any size must not overflow.
              const int64_t date = int64_t{100} * bytes::LeadingNumber(text.substr(3)) +
                                   bytes::LeadingNumber(text);
              s->keyDate = static_cast<int32_t>(date);
            }
          } else if (keyword == 20030) {
            s->sin = bytes::LeadingNumber(text);
          } else if (const int field = FieldFor(kYearlyT2, keyword)) {
            WriteField(s, field, text);
          }
        } else if (tax_type == 1) {
          if (const int field = FieldFor(kYearlyT1, keyword)) {
            WriteField(s, field, keyword == 11007 ? std::string_view("1") : text);
          }
        }
        walk.Visit(keyword, text, recu, library_year);
      });
      walk.Finish();
      WriteFormList(s, walk);
      if (tax_type == 3) {
        EmptyField(s, 3);
        EmptyField(s, 4);
        // Values as read, not cut at the separator; 15645 replaces the form
        // list.
        ForEachKeyword(yearly, [&](int16_t keyword, std::string_view value) {
          if (const int field = FieldFor(kYearlyT3After, keyword)) WriteField(s, field, value);
        });
      }
    }
  }

  // Which further plans have yearly data, every time.
  int sections[6];
  char present[6] = {};
  for (int i = 1; i <= 6; ++i) sections[i - 1] = GetRecordSection(22, i);
  const bool asked = m_pFamily != nullptr && m_pFamily->FileSectionsExist(sections, present, 6);
  for (int i = 1; i <= 6; ++i) {
    CMemRec* plan = nullptr;
    unsigned pos = 0;
    for (CMemRec* r = GetFirstLocalRec(&pos); r != nullptr; r = GetNextLocalRec(&pos)) {
      if (r->GetRecId() == 22 && r->GetPlanId() == i) plan = r;
    }
    // A plan whose section is absent and that is not in memory has no data.
    if (plan == nullptr && !(asked && present[i - 1] == 0)) plan = GetRec(22, i);
    // Whether the plan has data and its status word: the head of the record is
    // enough.
    uint8_t head[20];
    unsigned got = 0;
    const bool has_data = plan != nullptr && plan->Get(head, sizeof head, &got, false) && got != 0;
    const uint16_t plan_bit = static_cast<uint16_t>(1u << i);
    const uint32_t flag_bit = 1u << (23 + i);
    if (has_data) {
      s->planBits |= plan_bit;
      const uint32_t status = got >= 18 ? bytes::GetU32(head + 14) : 0;
      if (GetStatusBit(0, status) == 0) {
        s->flags |= flag_bit;
      } else {
        s->flags &= ~flag_bit;
      }
    } else {
      s->planBits &= static_cast<uint16_t>(~plan_bit);
      s->flags &= ~flag_bit;
    }
  }
  return true;
}
