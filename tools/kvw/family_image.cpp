/*
 * Turns the bytes of a family file into a list of identified, unpacked and checked sections, plus
 * the members named by its family record. ReadFamilyFile fetches the bytes; DecodeFamilyFile then
 * walks the directory, identifies each used entry and hands a copy of its data to DecodeSection,
 * which picks the decoding by section number. Trouble within a section is noted on that section
 * and the walk goes on, so one damaged section does not hide the rest. Only after the walk are
 * member sections compared with the family record. The section map and the context's tax type must
 * be set up before decoding starts.
 */
#include "tools/kvw/family_image.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "clientdb/kvdb_rec.h"
#include "family/fam.h"
#include "family/family_record.h"
#include "family/kv_file.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "foundation/implode.h"
#include "member/fam_mem.h"
#include "member/keyword_area.h"
#include "member/mem_rec_para.h"
#include "member/record_codec.h"
#include "platform/env.h"
#include "platform/path.h"
#include "tools/kvw/data_root.h"

namespace kvw::tool {

namespace {

namespace kf = kvfile;
namespace fr = famrec;

constexpr int kPendSection = 6;
constexpr int kAuditSection = 14;
// The distance from one member entry to the next in the family record.
constexpr unsigned kMemberHeaderSize = 444;
constexpr int kPermanentRecord = 1;
// Serves both as the least length of a permanent record and as the place where its keyword area
// starts.
constexpr size_t kPermanentFixedPart = 150;
// A member record's unpack buffer reaches this size or more only for a record
// no section can hold (the member layer refuses it with code 9).
constexpr uint64_t kRecordLimit = 512001;
// Room for an expanded audit block: what is past it is still checked, not kept.
constexpr unsigned kAuditRoom = 256 * 1024;


// Reads the leading digits of the base name, so "123a.x" gives 123. A name without leading digits
// gives 0, which ParseFamilyRecord takes as unknown and so skips its file number comparison.
int32_t FileNumberOf(const std::string& path) {
  const std::string name = platform::BaseName(path);
  int32_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string NameOf(const KvDbRec_t& rec) {
  // The name field is read as a person or as an entity according to the context's tax type, not to
  // anything in the record, so the context must match the file being decoded.
  if (Ctx().taxType == 1) {
    std::string surname = FieldText(rec.name.person.surname, sizeof rec.name.person.surname);
    std::string given = FieldText(rec.name.person.givenName, sizeof rec.name.person.givenName);
    return given.empty() ? surname : surname + ", " + given;
  }
  return FieldText(rec.name.entityName, sizeof rec.name.entityName);
}

void ParseFamilyRecord(Section& s, int32_t fileNumber, FamilyRecord* family) {
  const uint8_t* plain = s.plain.data();
  const size_t length = s.plain.size();
  if (length < fr::kMembersOffset) {
    s.problems.push_back(Format("the family record holds %zu bytes, fewer than its 110-byte head",
                                length));
    return;
  }
  fr::FamBlock_t block;
  std::memcpy(&block, plain + fr::kBlockOffset, sizeof block);
  if (std::memcmp(block.signature, fr::kSignature, sizeof block.signature) != 0) {
    s.problems.push_back("the section does not hold a family record (no \"FAM\" signature)");
    return;
  }
  family->year = block.taxYear;
  family->flag = block.flag;
  family->count = block.count;
  for (unsigned i = 0; i < block.count; ++i) {
    const size_t at = fr::kMembersOffset + size_t{i} * kMemberHeaderSize;
    // Entry i starts at 110 + 444 * i, so the second one starts at 554 and needs 998 bytes in all.
    // The loop stops at the first entry that is cut, and the shortfall is reported further down.
    if (at + kMemberHeaderSize > length) break;
    FamilyMember m;
    int32_t number = 0;
    std::memcpy(&number, plain + at, sizeof number);
    KvDbRec_t rec;
    // The client record follows the entry's 4-byte member number.
    std::memcpy(&rec, plain + at + 4, sizeof rec);
    m.memberNumber = number;
    m.clientId = rec.clientId;
    m.fileId = rec.fileId;
    // The client type sits in bits 12 to 14 of yearInfo: 0x3017 gives 3.
    m.clientType = (rec.yearInfo >> 12) & 7;
    m.sumRecSeqNum = rec.sumRecSeqNum;
    m.name = NameOf(rec);
    m.acct = FieldText(rec.acct, sizeof rec.acct);
    m.sin = rec.sin;
    m.keyDate = rec.keyDate;
    family->members.push_back(m);
  }
  if (block.count == 0) s.problems.push_back("the family record lists no member");
  if (family->members.size() < block.count) {
    s.problems.push_back(Format("the family record lists %u members but holds only %zu",
                                block.count, family->members.size()));
  }
  // The family layer's own reading decides which members load.
  CFam fam;
  unsigned used = 0;
  family->loaded = fam.Load(plain, static_cast<unsigned>(length), &used);
  family->loadedMembers = fam.GetMemberCount(true);
  // Compares with the members parsed above, not with the declared count, so a cut record is not
  // reported a second time for the same missing entries.
  if (family->loadedMembers < family->members.size()) {
    s.problems.push_back(Format("only %u of the %zu members load", family->loadedMembers,
                                family->members.size()));
  }
  // A first member numbered 0 means that members are numbered by their place in the list. Their
  // stored numbers then say nothing, so the range and duplicate checks are skipped.
  // DecodeFamilyFile applies the same rule and the two must agree.
  const bool renumbered = !family->members.empty() && family->members[0].memberNumber == 0;
  std::set<int> numbers;
  std::set<int32_t> clients;
  for (const FamilyMember& m : family->members) {
    const std::string who = Format("member %d (client %d)", m.memberNumber, m.clientId);
    if (!renumbered) {
      if (m.memberNumber < 1 || m.memberNumber > 29) {
        s.problems.push_back(who + ": a member number outside 1-29 has no sections");
      } else if (!numbers.insert(m.memberNumber).second) {
        s.problems.push_back(who + ": another member carries the same member number");
      }
    }
    // Client number 0 stands for no client here, so several members may carry it without being
    // reported as duplicates.
    if (m.clientId != 0 && !clients.insert(m.clientId).second) {
      s.problems.push_back(who + ": another member is the same client");
    }
    if (fileNumber != 0 && m.fileId != 0 && m.fileId != fileNumber) {
      s.problems.push_back(who + Format(": its client record names family file %d", m.fileId));
    }
  }
}

void CheckMemberRecord(Section& s) {
  const int storedId = s.header.recId;
  const int storedPlan = s.header.planId;
  if (storedId != s.id.type) {
    s.problems.push_back(
        Format("the record header names record type %d, the section holds type %d", storedId,
               s.id.type));
  }
  // The permanent record is exempt: its header may name a plan other than the one its section
  // number gives.
  if (storedPlan != s.id.plan && s.id.type != kPermanentRecord) {
    s.problems.push_back(
        Format("the record header names plan %d, the section holds plan %d", storedPlan, s.id.plan));
  }
  const size_t length = s.PayloadLength();
  if (s.id.type == kPermanentRecord && length < kPermanentFixedPart) {
    s.problems.push_back(Format("the permanent record holds %zu bytes, fewer than its 150-byte "
                                "fixed part",
                                length));
  }
  // These two record types hold paragraphs, which are parsed here just to learn whether they can
  // be; the result is dropped. An empty payload is accepted as it is.
  if ((s.id.type == 7 || s.id.type == 8) && length > 0) {
    CMemRecParaMgr paragraphs(nullptr, s.id.type, s.id.plan);
    if (!paragraphs.Set(s.Payload(), static_cast<unsigned>(length), false)) {
      s.problems.push_back("the paragraphs do not parse");
    }
  }
}

void CheckVersionStamp(Section& s, const uint8_t* data, size_t length) {
  if (length >= 3 && std::memcmp(data, "001", 3) == 0) return;  // a container's own stamp
  if (length < 8) {
    s.problems.push_back(Format("the version stamp holds %zu bytes, fewer than its 8-byte head",
                                length));
    return;
  }
  uint32_t declared = 0;
  std::memcpy(&declared, data + 4, sizeof declared);
  // The declared length leaves out the 8-byte head, so a 20-byte section must declare 12. The sum
  // is made in 64 bits because a damaged length near the 32-bit limit would otherwise wrap and
  // could match.
  if (uint64_t{declared} + 8 != length) {
    s.problems.push_back(Format("the version stamp declares %u bytes of data, the section "
                                "holds %zu",
                                declared, length - 8));
  }
}

// Unpacks a packed section into s.plain (whole records only).
void UnpackSection(Section& s, uint8_t* data, size_t length) {
  s.packed = true;
  if (length < kRecHeaderSize) {
    s.code = kPackNoBuffer;
    s.problems.push_back(UnpackProblem(s.code));
    return;
  }
  std::memcpy(&s.header, data, sizeof s.header);
  s.dataLength = static_cast<uint32_t>(KVW_FLAT_GetDataLenFromHeader(data));
  s.scrambled = (s.header.scramble & 7) == 1;
  // The unpacked record keeps its header in front, so the buffer needs room for both. The limit is
  // tested before the buffer is allocated, which keeps a damaged length from claiming gigabytes.
  const uint64_t room = uint64_t{s.dataLength} + kRecHeaderSize;
  if (room >= kRecordLimit) {
    s.code = kPackNoBuffer;
    s.problems.push_back(
        Format("the record header declares %u bytes, more than a record can hold (code 9)",
               s.dataLength));
    return;
  }
  if (s.scrambled && !HaveKey()) {
    // Without a key the payload can be neither unpacked nor judged. The section is marked
    // unchecked instead of faulty, and plain stays empty so that the callers skip their content
    // checks.
    s.unchecked = true;
    return;
  }
  s.plain.resize(static_cast<size_t>(room));
  unsigned got = 0;
  int code = 0;
  if (!codec::UnpackWhole(data, static_cast<unsigned>(length), s.plain.data(),
                          static_cast<unsigned>(room), &got, &code)) {
    s.code = code != 0 ? code : kPackNoBuffer;
    s.problems.push_back(UnpackProblem(s.code));
    // Empty plain is how DecodeSection learns that there is nothing to parse, so a partly filled
    // buffer must not be left behind.
    s.plain.clear();
    return;
  }
  s.plain.resize(got);
}

// Takes writable data because unpacking may change it in place; the caller passes a copy. Version,
// pend and audit sections do not go through the record unpacker, so they must be sorted out before
// it is reached.
void DecodeSection(Section& s, uint8_t* data, size_t length, int32_t fileNumber,
                   FamilyRecord* family) {
  const int64_t n = s.id.section;
  if (n == fr::kVersionSection) {
    CheckVersionStamp(s, data, length);
    s.plain.assign(data, data + length);
    return;
  }
  if (n == kPendSection) {
    s.plain.assign(data, data + length);
    return;
  }
  if (n == kAuditSection) {
    // A bare compressed stream of the audit recorder.
    if (length == 0) return;
    s.plain.resize(kAuditRoom);
    unsigned got = 0;
    int code = 0;
    if (!DecompBuff(data, static_cast<unsigned>(length), s.plain.data(), kAuditRoom, &got,
                    &code)) {
      s.code = code;
      s.problems.push_back(UnpackProblem(code));
      s.plain.clear();
      return;
    }
    // The reported size may exceed the room given, since output past the room is counted but not
    // stored. Without the cap, plain would grow by bytes that were never written.
    s.plain.resize(std::min<unsigned>(got, kAuditRoom));
    return;
  }
  if (n == fr::kFamilySection) {
    UnpackSection(s, data, length);
    // This fills the shared family record, which the membership check at the end of
    // DecodeFamilyFile depends on.
    if (!s.plain.empty()) ParseFamilyRecord(s, fileNumber, family);
    return;
  }
  if (!s.id.memberSection) {
    s.notes.push_back("no record type of this library uses this section number");
    return;
  }
  UnpackSection(s, data, length);
  if (!s.plain.empty()) CheckMemberRecord(s);
}

}  // namespace

Json FamilyHeaderJson(const kf::FileHeader& h) {
  return {{"signature", Printable(FieldText(h.bytes.data(), 6))},
          {"yearDigits", Printable(FieldText(h.bytes.data() + 6, 3))},
          {"changeCounter", h.Counter()},
          {"changed", h.Time()},
          {"modified", std::string(1, h.Modified() == 0 ? '0' : h.Modified())},
          {"tag", Printable(FieldText(h.bytes.data() + 109, 3))}};
}

// Words the codes of the decompressor and of the record unpacker in one place. An unlisted code
// still gives a message with its number.
std::string UnpackProblem(int code) {
  switch (code) {
    case dcl::kBadDictSize:
    case dcl::kBadType:
      return Format("the compressed stream has a bad header (code %d)", code);
    case dcl::kBadData:
      return "the compressed stream is damaged (code 3)";
    case dcl::kAborted:
      return "the compressed stream ends early: the section is cut (code 4)";
    case kPackNoBuffer:
      return "the section is too short for a record header (code 9)";
    case kPackBadCrc:
      return "the payload does not match its CRC (code 10)";
    case kScrambleKeyCheck:
      return "the payload cannot be descrambled (code 71)";
    default:
      return Format("the section cannot be unpacked (code %d)", code);
  }
}

int ReadFamilyFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::unique_ptr<platform::File> file;
  int code = OpenKvFileForReading(path, &file);
  if (code != 0) return code;
  uint64_t size = 0;
  // A file of exactly 2 GiB still passes; one byte more is refused before any memory is claimed.
  if (!file->Size(&size).ok() || size > (uint64_t{1} << 31)) return FILE_ERR_READ;
  try {
    // Running out of memory becomes an error code, so callers have a single way to learn of
    // failure: any result other than 0.
    bytes->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return FILE_ERR_NOMEM;
  }
  size_t got = 0;
  if (!file->ReadAt(0, bytes->data(), bytes->size(), &got).ok()) return FILE_ERR_READ;
  // The file may have shrunk since its size was taken. Cutting to what was read keeps the zero
  // filling from passing as file content.
  bytes->resize(got);
  return 0;
}

SectionId IdentifySection(int64_t section) {
  SectionId id;
  id.section = section;
  char name[7] = {};
  int member = 0, plan = 0, type = 0;
  // A number too large for an int is looked up as 0, since a plain cast could turn it into some
  // other section's number. The id keeps the real number.
  const int n = section > 0x7FFFFFFF ? 0 : static_cast<int>(section);
  bool known = g_pCSectionMap->IdentifySection(n, &member, &plan, &type, name);
  id.name = name;
  // The map's answer is accepted only if member, type and plan lead back to the same section
  // number. A number that merely falls within a member's range fails this test.
  if (known && member >= 1 && member <= 29 && g_pCSectionMap->GetSection(member, type, plan) == n) {
    id.member = member;
    id.plan = plan;
    id.type = type;
    id.memberSection = true;
  } else if (section > 1010) {
    // Member and plan are kept as a hint, but memberSection stays false, so DecodeSection does not
    // try to unpack the data.
    id.member = member;
    id.plan = plan;
    id.name = "???";
  }
  return id;
}

std::string Describe(const SectionId& id) {
  if (id.memberSection) {
    return Format("section %lld (member %d, %s, plan %d)", static_cast<long long>(id.section),
                  id.member, id.name.c_str(), id.plan);
  }
  if (id.name.empty() || id.name == "???") {
    return Format("section %lld", static_cast<long long>(id.section));
  }
  return Format("section %lld (%s)", static_cast<long long>(id.section), id.name.c_str());
}

// Expects a fresh image, because sections, members and problems are appended to what is there.
// With payloads false the unpacked data is dropped once checked, which keeps memory use low for
// large files.
void DecodeFamilyFile(const std::string& path, std::vector<uint8_t> bytes, bool payloads,
                      FamilyFileImage* image) {
  image->path = path;
  image->bytes = std::move(bytes);
  const std::vector<uint8_t>& b = image->bytes;
  if (b.size() < kf::kHeaderSize) {
    image->problems.push_back(
        Format("the file holds %zu bytes, fewer than the 144-byte header", b.size()));
    return;
  }
  std::memcpy(image->header.bytes.data(), b.data(), kf::kHeaderSize);
  if (!image->header.HasSignature("KVLYN")) {
    image->problems.push_back("the header does not start with the signature \"KVLYN\"");
    return;
  }
  image->count = image->header.Count();
  // The count comes from the file and steers the walk below, so the whole directory must lie
  // within the bytes before any entry is read.
  if (image->count < 1 || image->count > kf::kMaxReadableEntries ||
      kf::DataStart(image->count) > static_cast<int64_t>(b.size())) {
    image->problems.push_back(Format("the header announces %d directory entries, which the "
                                     "file cannot hold",
                                     image->count));
    return;
  }
  image->headerSound = true;
  std::string why;
  // A directory fault is recorded without stopping, because single sections may still be readable.
  // That is why the loop tests each entry's bounds itself.
  if (!kf::ValidateImage(b, "KVLYN", &why)) image->problems.push_back("directory: " + why);

  const int32_t fileNumber = FileNumberOf(path);
  std::vector<uint8_t> scratch;
  for (int i = 0; i < image->count; ++i) {
    Section s;
    std::memcpy(s.entry.bytes.data(), b.data() + kf::kHeaderSize + kf::kEntrySize * size_t(i),
                kf::kEntrySize);
    if (!s.entry.Used()) continue;
    s.id = IdentifySection(s.entry.Section());
    const int64_t offset = s.entry.Offset(), length = s.entry.Length();
    s.inFile = offset >= kf::DataStart(image->count) && length >= 0 &&
               offset + length <= static_cast<int64_t>(b.size());
    // A section outside the file is still listed, with its problem, so that the report shows every
    // used directory entry.
    if (!s.inFile) {
      s.problems.push_back(Format("its data (%lld bytes at offset %lld) lies outside the file",
                                  static_cast<long long>(length), static_cast<long long>(offset)));
    } else {
      // Unpacking descrambles in place: the image stays as read.
      scratch.assign(b.begin() + offset, b.begin() + offset + length);
      DecodeSection(s, scratch.data(), scratch.size(), fileNumber, &image->family);
    }
    // Swapping with an empty vector releases the memory, which clear would keep. The family record
    // is spared because the check after the loop looks for its plain data.
    if (!payloads && s.id.section != fr::kFamilySection) std::vector<uint8_t>().swap(s.plain);
    image->sections.push_back(std::move(s));
  }

  // Every member section belongs to a member of the family record.
  bool haveFamily = false;
  std::set<int> members;
  // This needs a pass of its own: the family section may stand in the directory after the member
  // sections that are checked against it.
  for (const Section& s : image->sections) {
    if (s.id.section == fr::kFamilySection && s.Sound() && !s.plain.empty()) haveFamily = true;
  }
  if (haveFamily) {
    const auto& list = image->family.members;
    const bool renumbered = !list.empty() && list[0].memberNumber == 0;
    for (size_t i = 0; i < list.size(); ++i) {
      // With a first member number of 0, the third member in the list counts as member 3, whatever
      // number is stored for it.
      members.insert(renumbered ? static_cast<int>(i) + 1 : list[i].memberNumber);
    }
    for (Section& s : image->sections) {
      if (s.id.memberSection && members.count(s.id.member) == 0) {
        s.problems.push_back(Format("it belongs to member %d, whom the family record does not list",
                                    s.id.member));
      }
    }
  } else if (std::none_of(image->sections.begin(), image->sections.end(),
                          [](const Section& s) { return s.id.section == fr::kFamilySection; })) {
    image->problems.push_back("the file has no family record (section 5)");
  }
  int yearDigits = 0;
  // The years are compared only if the file name yields a tax type; otherwise yearDigits has no
  // meaning here.
  if (TaxTypeOfFileName(path, &yearDigits) != 0) {
    const int stored = static_cast<int>(image->header.Number(kf::kYearField));
    if (stored != yearDigits) {
      image->notes.push_back(Format("the header's year digits are %02d, the file name's %02d",
                                    stored, yearDigits));
    }
  }
}

// Zero means that the record type has no keyword area, and Keywords relies on that. It cannot be
// mistaken for a real start, as both known starts lie behind a fixed part.
size_t KeywordAreaStart(int recordType) {
  if (recordType == kPermanentRecord) return kPermanentFixedPart;
  if (recordType >= 22 && recordType <= 24) return 20;
  return 0;
}

std::vector<KeywordValue> Keywords(std::span<const uint8_t> payload, int recordType) {
  std::vector<KeywordValue> out;
  const size_t start = KeywordAreaStart(recordType);
  // A payload that ends where the area would start has no keywords: a permanent record of exactly
  // 150 bytes gives an empty list.
  if (start == 0 || payload.size() <= start) return out;
  kwarea::ForEachEntry(payload, start, kwarea::Stop::kShortTail, [&](const kwarea::Entry& e) {
    // Each value is copied into a string of its own, so the text does not depend on the payload
    // staying alive.
    out.push_back({e.keyword, std::string(kwarea::ValueOf(payload, e))});
    return true;
  });
  return out;
}

}  // namespace kvw::tool
