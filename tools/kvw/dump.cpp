// kvw dump FILE: what a family file, summary file, client database (engine
// file) or change log holds, decoded; the kind is told by the file's signature.
#include <cstring>
#include <memory>

#include "family/kv_file.h"
#include "family/family_record.h"
#include "member/mem_rec_para.h"
#include "platform/env.h"
#include "platform/path.h"
#include "tools/kvw/client_database.h"
#include "tools/kvw/commands.h"
#include "tools/kvw/data_root.h"
#include "tools/kvw/engine_image.h"
#include "tools/kvw/family_image.h"
#include "tools/kvw/summary_image.h"

namespace kvw::tool {

namespace {

namespace kf = kvfile;

// Payload bytes shown as hex when a record has no decoded form and no single
// section was asked for.
constexpr size_t kHexPreview = 64;

// Copying the bytes avoids a misaligned read, as the fields may lie at arbitrary offsets. There is
// no bounds check, so the caller must have tested the length, and values are taken in the
// machine's byte order.
template <class T>
T At(const uint8_t* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Types 0 to 4 index the table. Type 0 and whatever lies above 4 give a question mark, so a
// damaged record cannot index past its end.
const char* RoleName(unsigned type) {
  static const char* const kRoles[] = {"?", "head", "spouse", "dependant of the head",
                                       "dependant of the spouse"};
  return type <= 4 ? kRoles[type] : "?";
}

// The first bytes of a file, enough to tell its kind.
std::string Signature(const std::string& path) {
  std::unique_ptr<platform::File> file;
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  // A file that cannot be opened gives an empty text, which RunDump then treats as an unknown
  // signature.
  if (!platform::GetEnv()->OpenFile(path, o, &file).ok()) return std::string();
  char head[8] = {};
  size_t got = 0;
  file->ReadAt(0, head, sizeof head, &got);
  // Only the bytes read go into the text, zeros included, so a short file gives a short text and
  // RunDump must check the size before comparing.
  return std::string(head, got);
}

// The tax type a family file belongs to: its extension's letter.
int TaxTypeOfFamilyFile(const std::string& path) {
  const int t = TaxTypeOfFileName(path, nullptr);
  // A name that tells no tax type is decoded as tax type 1, so a renamed copy can still be dumped.
  return t != 0 ? t : 1;
}

// Decodes the permanent record at fixed offsets. Fewer than 150 bytes give an empty object, and
// since the furthest read ends at byte 136, that one test covers all of them. Bytes 8 to 93 depend
// on the tax type: type 1 has two names of 30 bytes and two links, where the others have one name
// of 60 bytes and a date.
Json PermanentJson(const uint8_t* p, size_t length, int taxType) {
  if (length < 150) return Json::object();
  Json j{{"clientId", At<int32_t>(p, 0)}, {"acct", Printable(FieldText(p + 4, 4))}};
  if (taxType == 1) {
    j["surname"] = Printable(FieldText(p + 8, 30));
    j["givenName"] = Printable(FieldText(p + 38, 30));
    j["spouseLink"] = At<int32_t>(p, 68);
    j["dependantLink"] = At<int32_t>(p, 72);
    j["sin"] = Printable(FieldText(p + 82, 11));
    j["birthDate"] = Printable(FieldText(p + 94, 10));
  } else {
    j["entityName"] = Printable(FieldText(p + 8, 60));
    j["entityDate"] = At<int32_t>(p, 68);
    j["businessNumber"] = Printable(FieldText(p + 82, 11));
    j["conversionMark"] = p[93];
  }
  j["createTime"] = At<int32_t>(p, 76);
  j["aux16"] = At<uint16_t>(p, 80);
  j["code701"] = Printable(FieldText(p + 104, 2));
  j["code702"] = Printable(FieldText(p + 106, 1));
  j["code704"] = Printable(FieldText(p + 107, 1));
  j["code703"] = Printable(FieldText(p + 108, 2));
  j["relation"] = Printable(FieldText(p + 110, 2));
  j["clientStatus"] = At<uint32_t>(p, 112);
  j["saveLevel"] = At<int32_t>(p, 116);
  j["builtFromClientRecord"] = At<int32_t>(p, 120) == 1;
  j["restriction"] = Printable(FieldText(p + 124, 1));
  j["memberType"] = p[132];
  j["inactivity"] = At<uint16_t>(p, 134);
  return j;
}

// The furthest read is two bytes at offset 18, hence the minimum of 20. A shorter payload gives an
// empty object, which prints as a heading without values.
Json YearlyJson(const uint8_t* p, size_t length, int type) {
  Json j = Json::object();
  if (length < 20) return j;
  j["version"] = At<int16_t>(p, 4);
  j["saveLevel"] = At<int32_t>(p, 10);
  if (type == 22) {
    j["yearStatus"] = At<uint32_t>(p, 14);
    // Only the lowest four bits are the code: 0x0123 shows as 3.
    j["yearlyCode"] = At<uint16_t>(p, 18) & 15;
  }
  return j;
}

// Lists the paragraphs of a type 7 or 8 record through the application's own paragraph manager. An
// empty payload, or one the manager does not accept, gives an empty list and not an error. The
// texts are left out unless asked for, but their lengths are shown in either case.
Json ParagraphsJson(const Section& s, bool texts) {
  Json list = Json::array();
  CMemRecParaMgr paragraphs(nullptr, s.id.type, s.id.plan);
  if (s.PayloadLength() == 0 ||
      !paragraphs.Set(s.Payload(), static_cast<unsigned>(s.PayloadLength()), false)) {
    return list;
  }
  unsigned at = 0;
  // GetFirst and GetNext share the position in at, so it must not be changed inside the loop.
  for (CPara* p = paragraphs.GetFirst(&at); p != nullptr; p = paragraphs.GetNext(&at)) {
    ParaRec_s* rec = p->GetParaRec();
    if (rec == nullptr) continue;
    Json j{{"type", p->GetType()},
           {"instance", p->GetInstance()},
           {"title", Printable(FieldText(rec->title, sizeof rec->title))},
           {"textLength", p->GetTextLength()}};
    // Built from pointer and length, so a zero byte inside the text does not cut it short.
    if (texts) j["text"] = std::string(p->GetText(), p->GetTextLength());
    list.push_back(j);
  }
  return list;
}

// Builds the JSON form of one section, which also feeds the text output: PrintSection reads these
// keys back, so a key renamed here must be renamed there. With whole set, for a single requested
// section, the full hex and the paragraph texts are included.
Json SectionJson(const Section& s, int taxType, bool whole, const FamilyRecord& family) {
  Json j{{"section", s.id.section},
         {"name", s.id.name},
         {"member", s.id.member},
         {"plan", s.id.plan},
         {"recordType", s.id.type},
         {"offset", s.entry.Offset()},
         {"length", s.entry.Length()},
         {"written", s.entry.Time()}};
  if (s.packed && s.inFile && s.entry.Length() >= 18) {
    // The scramble mode is the stored value without its three lowest bits: 0x0B gives 1.
    j["recordHeader"] = {{"recordId", Value(s.header.recId)},
                         {"planId", Value(s.header.planId)},
                         {"dataLength", s.dataLength},
                         {"compressedLength", Value(s.header.compLen)},
                         {"compressed", s.header.compressed != 0},
                         {"scrambled", s.scrambled},
                         {"scrambleMode", s.header.scramble >> 3},
                         {"crc", Value(s.header.crc)}};
  }
  // Problems take precedence. A scrambled section that could not be read for want of a key is
  // reported as not checked, but it still counts as sound and leaves the exit status alone.
  j["status"] = s.Sound() ? (s.unchecked ? "not checked: scrambled, no key" : "sound") : "damaged";
  if (!s.problems.empty()) j["problems"] = s.problems;
  if (!s.notes.empty()) j["notes"] = s.notes;
  const uint8_t* p = s.Payload();
  const size_t n = s.PayloadLength();
  // If no family could be decoded the count is 0 and the section gets no family key, which is why
  // PrintSection tests for it first.
  if (s.id.section == famrec::kFamilySection && family.count > 0) {
    Json members = Json::array();
    for (const FamilyMember& m : family.members) {
      members.push_back({{"memberNumber", m.memberNumber},
                         {"clientId", m.clientId},
                         {"fileId", m.fileId},
                         {"clientType", m.clientType},
                         {"role", RoleName(m.clientType)},
                         {"name", Printable(m.name)},
                         {"acct", Printable(m.acct)},
                         {"sin", m.sin},
                         {"keyDate", m.keyDate},
                         {"sumRecSeqNum", m.sumRecSeqNum}});
    }
    j["family"] = {{"year", family.year},
                   {"flag", family.flag},
                   {"memberCount", family.count},
                   {"members", members}};
  } else if (s.id.section == famrec::kVersionSection || s.id.section == 6 ||
             s.id.section == 14) {
    // These sections are not member records, so the hex shows the section's plain bytes and not a
    // record payload. It appears only when the section was asked for by number.
    if (whole) j["hex"] = HexString(s.plain.data(), s.plain.size());
  } else if (p != nullptr && s.id.memberSection) {
    if (s.id.type == 1) j["permanent"] = PermanentJson(p, n, taxType);
    if (s.id.type == 22 || s.id.type == 23) j["fixed"] = YearlyJson(p, n, s.id.type);
    if (s.id.type == 7 || s.id.type == 8) j["paragraphs"] = ParagraphsJson(s, whole);
    // A nonzero start means that this record type has a keyword area. Types without one fall back
    // to hex, except the paragraph types, which were decoded above.
    if (KeywordAreaStart(s.id.type) != 0) {
      Json kws = Json::array();
      for (const KeywordValue& kv : Keywords({p, n}, s.id.type)) {
        kws.push_back({{"keyword", kv.keyword}, {"value", kv.value}});
      }
      j["keywords"] = kws;
    } else if (s.id.type != 7 && s.id.type != 8) {
      // A payload of 200 bytes shows its first 64 as 128 digits, or all 200 as 400 digits when the
      // section was asked for.
      j["hex"] = HexString(p, whole ? n : std::min(n, kHexPreview));
    }
  }
  return j;
}

// Prints a section from the JSON that SectionJson built, so both output forms show the same
// values. Optional parts are tested with contains first, because operator[] on a const Json must
// not be used with a missing key.
void PrintSection(const Json& j) {
  std::printf("\n%s  offset %lld, %lld bytes, written %s: %s\n",
              Describe(IdentifySection(j["section"].get<int64_t>())).c_str(),
              static_cast<long long>(j["offset"].get<int64_t>()),
              static_cast<long long>(j["length"].get<int64_t>()),
              TimeText(j["written"].get<int64_t>()).c_str(), j["status"].get<std::string>().c_str());
  if (j.contains("recordHeader")) {
    const Json& h = j["recordHeader"];
    std::printf("  record header: id %d, plan %d, data %u bytes, %s %u bytes, %s, CRC %08x\n",
                h["recordId"].get<int>(), h["planId"].get<int>(), h["dataLength"].get<unsigned>(),
                h["compressed"].get<bool>() ? "compressed to" : "stored as",
                h["compressedLength"].get<unsigned>(),
                h["scrambled"].get<bool>() ? "scrambled" : "not scrambled",
                h["crc"].get<unsigned>());
  }
  for (const char* kind : {"problems", "notes"}) {
    if (!j.contains(kind)) continue;
    for (const Json& t : j[kind]) {
      // The first letter is enough to tell the two lists apart.
      std::printf("  %s: %s\n", kind[0] == 'p' ? "problem" : "note", t.get<std::string>().c_str());
    }
  }
  if (j.contains("family")) {
    const Json& f = j["family"];
    std::printf("  family: year %d, flag %d, %d members\n", f["year"].get<int>(),
                f["flag"].get<int>(), f["memberCount"].get<int>());
    for (const Json& m : f["members"]) {
      std::printf("    member %d: client %d (%s), %s, acct %s, SIN %09d, date %d, file %d, "
                  "summary slot %u\n",
                  m["memberNumber"].get<int>(), m["clientId"].get<int>(),
                  m["role"].get<std::string>().c_str(), m["name"].get<std::string>().c_str(),
                  m["acct"].get<std::string>().c_str(), m["sin"].get<int>(),
                  m["keyDate"].get<int>(), m["fileId"].get<int>(),
                  m["sumRecSeqNum"].get<unsigned>());
    }
  }
  for (const char* kind : {"permanent", "fixed"}) {
    if (!j.contains(kind)) continue;
    std::printf("  %s:", kind[0] == 'p' ? "permanent record" : "fixed part");
    for (const auto& [key, value] : j[kind].items()) {
      // The replace handler swaps invalid UTF-8 for a substitute character, where the default
      // would throw. Values print as JSON, so texts appear in quotes.
      std::printf(" %s=%s", key.c_str(), value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
    std::printf("\n");
  }
  if (j.contains("paragraphs")) {
    for (const Json& p : j["paragraphs"]) {
      std::printf("  paragraph type %d, instance %d: \"%s\" (%u bytes)\n", p["type"].get<int>(),
                  p["instance"].get<int>(), p["title"].get<std::string>().c_str(),
                  p["textLength"].get<unsigned>());
      // The JSON keeps the text as stored, so it is made printable only here, on its way to the
      // terminal.
      if (p.contains("text")) std::printf("%s\n", Printable(p["text"].get<std::string>()).c_str());
    }
  }
  if (j.contains("keywords")) {
    for (const Json& kv : j["keywords"]) {
      std::printf("  %6d = %s\n", kv["keyword"].get<int>(),
                  Printable(kv["value"].get<std::string>()).c_str());
    }
  }
  if (j.contains("hex")) {
    const std::string hex = j["hex"].get<std::string>();
    // The JSON holds the bytes as digits, so they are turned back into bytes for the line layout:
    // "4b" becomes 75. A section cut to its preview prints just that preview.
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    std::printf("%s", HexLines(bytes.data(), bytes.size(), "  ").c_str());
  }
}

// Reads the file, decodes it and builds one JSON document that either output form is made from.
// The exit status tells whether the whole file is sound, even if a single section was asked for,
// and a section that does not exist is a problem too.
int DumpFamilyFile(const Settings& settings, const DumpOptions& options) {
  const int taxType = TaxTypeOfFamilyFile(options.file);
  // The process context is set before the file is read and decoded. The year is not known at this
  // point and is given as 0.
  UseTaxType(settings.root, taxType, 0);
  std::vector<uint8_t> bytes;
  const int code = ReadFamilyFile(options.file, &bytes);
  // Nothing has been decoded yet, so the command ends here, telling a file that another process
  // holds from one that cannot be read.
  if (code != 0) {
    return Fail(settings, "dump", options.file,
                code == FILE_ERR_OPEN ? "busy: another process held it through every attempt"
                                      : "cannot be read",
                kExitProblems);
  }
  FamilyFileImage image;
  // The bytes move into the image, so from here on the file size must be taken from image.bytes
  // and not from bytes.
  DecodeFamilyFile(options.file, std::move(bytes), true, &image);
  bool sound = image.problems.empty();
  Json sections = Json::array();
  // Section 0 stands for all sections, so there is nothing to miss, even in a file with an empty
  // directory.
  bool found = options.section == 0;
  for (const Section& s : image.sections) {
    // Tested before the filter, so damage in a section that is not shown still gives exit status
    // 1.
    if (!s.Sound()) sound = false;
    if (options.section != 0 && s.id.section != options.section) continue;
    found = true;
    sections.push_back(SectionJson(s, taxType, options.section != 0, image.family));
  }
  const kf::FileHeader& h = image.header;
  Json header = Json::object();
  // A file shorter than the header has no fields worth showing. The object then stays empty, and
  // the text form leaves the header line out.
  if (image.bytes.size() >= kf::kHeaderSize) {
    header = FamilyHeaderJson(h);
    header["entries"] = image.count;
    header["fileSize"] = image.bytes.size();
  }
  Json doc{{"command", "dump"},
           {"file", options.file},
           {"kind", "family file"},
           {"header", header},
           {"problems", image.problems},
           {"notes", image.notes},
           {"sections", sections}};
  if (settings.json) {
    PrintJson(doc);
  } else {
    std::printf("family file %s\n", options.file.c_str());
    if (!header.empty()) {
      std::printf("  header: signature %s, year digits %s, change counter %lld, changed %s, "
                  "modified '%s', tag \"%s\", %d directory entries, %zu bytes\n",
                  header["signature"].get<std::string>().c_str(),
                  header["yearDigits"].get<std::string>().c_str(),
                  static_cast<long long>(h.Counter()), TimeText(h.Time()).c_str(),
                  header["modified"].get<std::string>().c_str(),
                  header["tag"].get<std::string>().c_str(), image.count, image.bytes.size());
    }
    for (const std::string& p : image.problems) std::printf("  problem: %s\n", p.c_str());
    for (const std::string& n : image.notes) std::printf("  note: %s\n", n.c_str());
    for (const Json& s : sections) PrintSection(s);
  }
  // Tested after the output, so the header and the file's problems are still shown. The message
  // goes to stderr and leaves the JSON document on stdout intact.
  if (!found) {
    std::fprintf(stderr, "kvw: %s has no section %lld\n", options.file.c_str(),
                 static_cast<long long>(options.section));
    return kExitProblems;
  }
  return sound ? kExitSound : kExitProblems;
}

// Shows the header and the used slots of a summary file. The section option selects a slot here,
// and one that is empty or does not exist simply gives no record.
int DumpSummaryFile(const Settings& settings, const DumpOptions& options) {
  SummaryImage image;
  const bool ok = ReadSummaryFile(options.file, 0, 0, &image);
  // The tax type and year come from the file's own header, so the context can be set only after
  // reading, but it is in place before the slots are decoded. A type outside 1 to 4 is replaced by
  // 1.
  UseTaxType(settings.root, image.taxType >= 1 && image.taxType <= 4 ? image.taxType : 1,
             image.year);
  bool sound = ok;
  Json slots = Json::array();
  // Slots count from 1 up to and including image.slots. When reading failed, ok keeps the loop
  // from starting and the document shows just the header and the problems.
  for (uint32_t seq = 1; ok && seq <= image.slots; ++seq) {
    // The filter comes before decoding, so with one slot selected, problems in the others do not
    // affect the exit status. This differs from family files, where each section counts.
    if (options.section != 0 && seq != options.section) continue;
    SummarySlot slot = DecodeSummarySlot(image, seq);
    if (slot.empty) continue;
    Json j{{"slot", seq}};
    if (slot.unchecked) j["status"] = "not checked: scrambled, no key";
    // A slot may have problems and no record, so both outputs treat the record as optional.
    if (slot.decoded) j["record"] = SummaryRecordJson(*slot.record->GetSumRec());
    if (!slot.problems.empty()) {
      sound = false;
      j["problems"] = slot.problems;
    }
    slots.push_back(j);
  }
  Json doc{{"command", "dump"},
           {"file", options.file},
           {"kind", "summary file"},
           {"header",
            {{"version", image.version},
             {"year", image.year},
             {"taxType", image.taxType},
             {"slotSize", image.slotSize},
             {"slots", image.slots}}},
           {"problems", image.problems},
           {"notes", image.notes},
           {"records", slots}};
  if (settings.json) {
    PrintJson(doc);
  } else {
    std::printf("summary file %s\n  header: version %d, year %d, tax type %d, slot size %u, %u "
                "slots\n",
                options.file.c_str(), image.version, image.year, image.taxType, image.slotSize,
                image.slots);
    for (const std::string& p : image.problems) std::printf("  problem: %s\n", p.c_str());
    for (const std::string& n : image.notes) std::printf("  note: %s\n", n.c_str());
    for (const Json& s : slots) {
      std::printf("\nslot %u", s["slot"].get<unsigned>());
      if (s.contains("record")) {
        const Json& r = s["record"];
        std::printf(": client %d, type %u, acct %s, year status %08x, client status %08x, print "
                    "%d, e-file %04x\n",
                    r["clientId"].get<int>(), r["clientType"].get<unsigned>(),
                    Printable(r["acct"].get<std::string>()).c_str(),
                    r["yearStatus"].get<unsigned>(), r["clientStatus"].get<unsigned>(),
                    r["printStatus"].get<int>(), r["efileCodes"].get<unsigned>());
        // The texts are keyed by their number written as text, so the key prints as it is.
        for (const auto& [n, text] : r["texts"].items()) {
          std::printf("  text %2s: %s\n", n.c_str(), Printable(text.get<std::string>()).c_str());
        }
      } else {
        // Without a record, the line shows why the slot was not checked, or stays empty and leaves
        // the explanation to the problems below.
        std::printf(": %s\n", s.contains("status") ? s["status"].get<std::string>().c_str() : "");
      }
      if (s.contains("problems")) {
        for (const Json& p : s["problems"]) std::printf("  problem: %s\n", p.get<std::string>().c_str());
      }
    }
  }
  return sound ? kExitSound : kExitProblems;
}

// Shows an engine file's keys and records together with the change log beside it. Problems in the
// image, a misplaced record or a problem in the log each give exit status 1, and the output is
// still printed.
int DumpEngineFile(const Settings& settings, const DumpOptions& options) {
  EngineImage image;
  // The header is checked only if the file could be read. Later steps depend on ok, because the
  // key count, record length and slot count come from that header.
  bool ok = ReadEngineFile(options.file, &image) && CheckEngineHeader(&image);
  const FastTrieveFileSpec& spec = image.spec;
  Json keys = Json::array();
  // The key count bounds the index into spec.keys, so it is not used until the header has passed
  // its check.
  for (int k = 0; ok && k < spec.numberOfKeys; ++k) {
    const FastTrieveKeySpec& key = spec.keys[k];
    keys.push_back({{"key", k},
                    {"position", key.position},
                    {"length", key.length},
                    {"flags", key.flags},
                    {"unique", (key.flags & kvw::engine::kKeyFlagDuplicates) == 0},
                    {"binary", kvw::engine::IsBinaryKey(key)}});
  }
  // A file of client records shows them decoded; any other its records as hex.
  const bool clients = ok && spec.recordLength == kvw::kKvDbRecordLength;
  // The tax type is told by the exact base name: KV2DB gives 2 and KV5013DB gives 4. A copy under
  // another name is shown as tax type 1.
  const int taxType = [&] {
    int t = 1;
    for (int candidate = 1; candidate <= 4; ++candidate) {
      const std::string name = platform::BaseName(ClientDatabasePath("", candidate));
      if (platform::BaseName(options.file) == name) t = candidate;
    }
    return t;
  }();
  UseTaxType(settings.root, taxType, 0);
  Json records = Json::array();
  bool sound = ok && image.problems.empty();
  // The last slot here is image.slots - 1, unlike in a summary file: a count of 7 visits slots 1
  // to 6.
  for (uint32_t n = 1; ok && n < image.slots; ++n) {
    if (options.section != 0 && n != options.section) continue;
    const uint32_t seq = image.SequenceOf(image.Slot(n));
    // A sequence number of 0 marks a slot without a record, which is left out of the list and is
    // not a problem.
    if (seq == 0) continue;
    Json j{{"slot", n}};
    // A record belongs in the slot of its own sequence number. One that claims number 5 but lies
    // in slot 3 is shown and reported.
    if (seq != n) {
      j["problems"] = {Format("it holds a record of sequence number %u, which the engine does "
                              "not index",
                              seq)};
      sound = false;
    }
    if (clients) {
      KvDbRec_t rec;
      // Copied into a local record because the slot's bytes need not be aligned for its fields.
      std::memcpy(&rec, image.Slot(n), sizeof rec);
      j["client"] = ClientRecordJson(rec, taxType);
    } else {
      j["hex"] = HexString(image.Slot(n), static_cast<size_t>(spec.recordLength));
    }
    records.push_back(j);
  }
  // Looked up beside the dumped file, whatever the state of that file's header, so the log is
  // shown even if the records cannot be.
  ChangeLogImage log = ReadChangeLog(ChangeLogPath(options.file));
  Json logJson{{"path", log.path}, {"present", log.present}};
  // A log too short for its header gets no entries key, and the text form takes that absence to
  // print "unreadable".
  if (log.present && log.size >= sizeof(ChangeLogHeader)) {
    logJson["version"] = FieldText(log.header.version, sizeof log.header.version);
    logJson["entryFormat"] = log.header.entryFormat == 1 ? "text" : "binary";
    logJson["entryLength"] = log.header.entryLength;
    logJson["created"] = FieldText(log.header.creationStamp, sizeof log.header.creationStamp);
    // The test keeps a zero length from being divided by. The division drops an incomplete last
    // entry: 350 bytes at 100 each count as 3.
    logJson["entries"] = log.header.entryLength > 0 ? log.entries.size() / size_t(log.header.entryLength) : 0;
  }
  logJson["problems"] = log.problems;
  if (!log.problems.empty()) sound = false;
  Json doc{{"command", "dump"},
           {"file", options.file},
           {"kind", "engine file"},
           {"header",
            {{"recordLength", spec.recordLength},
             {"keys", keys},
             {"sequenceKey", spec.sequenceKey},
             {"fileFlags", spec.fileFlags},
             {"slots", image.slots}}},
           {"problems", image.problems},
           {"notes", image.notes},
           {"changeLog", logJson},
           {"records", records}};
  if (settings.json) {
    PrintJson(doc);
  } else {
    std::printf("engine file %s\n", options.file.c_str());
    for (const std::string& p : image.problems) std::printf("  problem: %s\n", p.c_str());
    for (const std::string& n : image.notes) std::printf("  note: %s\n", n.c_str());
    if (ok) {
      std::printf("  header: record length %d, %d keys, sequence key %d, %u slots\n",
                  spec.recordLength, spec.numberOfKeys, spec.sequenceKey, image.slots);
      for (const Json& k : keys) {
        std::printf("    key %d: position %d, length %d, flags %04x (%s, %s)\n", k["key"].get<int>(),
                    k["position"].get<int>(), k["length"].get<int>(), k["flags"].get<unsigned>(),
                    k["unique"].get<bool>() ? "unique" : "duplicates",
                    k["binary"].get<bool>() ? "binary" : "text");
      }
    }
    // The text made by Format is a temporary that lives until the end of the whole printf
    // statement, so its c_str may be passed on here but must not be kept in a variable.
    std::printf("  change log %s: %s\n", log.path.c_str(),
                !log.present ? "missing"
                : logJson.contains("entries")
                    ? Format("version %s, %s entries, %zu entries",
                             logJson["version"].get<std::string>().c_str(),
                             logJson["entryFormat"].get<std::string>().c_str(),
                             logJson["entries"].get<size_t>())
                          .c_str()
                    : "unreadable");
    for (const std::string& p : log.problems) std::printf("  problem: %s\n", p.c_str());
    for (const Json& r : records) {
      std::printf("slot %u:", r["slot"].get<unsigned>());
      if (r.contains("client")) {
        const Json& c = r["client"];
        std::printf(" client %d, file %d, type %d, %s, acct %s, SIN %09d, date %d, summary "
                    "slot %u\n",
                    c["clientId"].get<int>(), c["fileId"].get<int>(), c["clientType"].get<int>(),
                    c["name"].get<std::string>().c_str(), c["acct"].get<std::string>().c_str(),
                    c["sin"].get<int>(), c["keyDate"].get<int>(), c["sumRecSeqNum"].get<unsigned>());
      } else {
        // The lines are made from the image and not from the JSON digits, which hold the same
        // bytes of this slot.
        std::printf("\n%s", HexLines(image.Slot(r["slot"].get<unsigned>()),
                                     static_cast<size_t>(spec.recordLength), "  ")
                                .c_str());
      }
      if (r.contains("problems")) {
        for (const Json& p : r["problems"]) std::printf("  problem: %s\n", p.get<std::string>().c_str());
      }
    }
  }
  return sound ? kExitSound : kExitProblems;
}

}  // namespace

// The signature alone picks the decoder, so a renamed file is still recognised. The name matters
// later, when the family and engine decoders take the tax type from it.
int RunDump(const Settings& settings, const DumpOptions& options) {
  if (!FileExists(options.file)) return Fail(settings, "dump", options.file, "no such file", kExitUsage);
  const std::string head = Signature(options.file);
  // The explicit length brings the zero byte into the comparison. A plain literal would stop after
  // five letters and also accept a file that starts with "KVLYNX".
  if (head.size() >= 6 && head.compare(0, 6, std::string("KVLYN\0", 6)) == 0) {
    return DumpFamilyFile(settings, options);
  }
  if (head.size() >= 4 && head.compare(0, 4, "KVSF") == 0) return DumpSummaryFile(settings, options);
  // The size test comes first because a short file gives a short text. The three signatures differ
  // within their first three bytes, so the order of the tests does not matter.
  if (head.size() >= 8 && head.compare(0, 8, std::string("FTKVLYN\0", 8)) == 0) {
    return DumpEngineFile(settings, options);
  }
  return Fail(settings, "dump", options.file,
              "not a family file, summary file or engine file (unknown signature)", kExitProblems);
}

}  // namespace kvw::tool
