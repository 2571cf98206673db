// kvw clients and kvw summary: listings of the client database and of a
// year's summary records.
#include <algorithm>
#include <cstring>

#include "summary/sum_file.h"
#include "tools/kvw/client_database.h"
#include "tools/kvw/client_locks.h"
#include "tools/kvw/commands.h"
#include "tools/kvw/data_root.h"
#include "tools/kvw/summary_image.h"

namespace kvw::tool {

namespace {

// The text through the database's collating sequence: case and accents do
// not matter to a search, as they do not to the name key.
std::string Collated(const FastTrieveFileSpec& spec, const std::string& text) {
  // The cast to uint8_t matters: where char is signed, an accented byte such as 0xC9 would
  // otherwise index the table with a negative number. One byte goes out for each byte in, so a
  // prefix of the text stays a prefix after collating, which StartsWith relies on.
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(spec.collatingTable[static_cast<uint8_t>(c)]));
  return out;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare clamps the length to what text holds, so a text shorter than the prefix is simply
  // unequal. An empty prefix matches whatever the text is.
  return text.compare(0, prefix.size(), prefix) == 0;
}

void PrintProblems(const std::string& path, const std::vector<std::string>& problems) {
  for (const std::string& p : problems) std::fprintf(stderr, "kvw: %s: %s\n", path.c_str(), p.c_str());
}

}  // namespace

// Loads the whole client database, filters its records into a vector, sorts that and prints it as
// a table or one JSON document. A missing or unreadable database ends in Fail; a search that finds
// nobody is still a success with a count of 0.
int RunClients(const Settings& settings, const ClientsOptions& options) {
  UseTaxType(settings.root, options.taxType, 0);
  ClientDatabase db;
  LoadClientDatabase(settings.root, options.taxType, &db);
  if (!db.present) return Fail(settings, "clients", db.path, "no client database", kExitProblems);
  if (!db.readable) {
    // The most specific reason wins: the image's first recorded problem, then a foreign file
    // format, then the general text.
    std::string why = !db.image.problems.empty() ? db.image.problems.front()
                      : !db.engineFormat         ? "not a file of the library's own engine"
                                                 : "cannot be read";
    return Fail(settings, "clients", db.path, why, kExitProblems);
  }
  // The search text must pass through the same table as the names it is compared with. The table
  // comes from the database's own spec, so this has to follow the readable check.
  const std::string wanted = Collated(db.image.spec, options.find);
  std::vector<KvDbRec_t> found;
  for (uint32_t slot : db.slots) {
    KvDbRec_t rec = db.Record(slot);
    // A negative option switches its filter off, so 0 is a value that can be searched for.
    if (options.sin >= 0 && rec.sin != options.sin) continue;
    if (options.fileNumber >= 0 && rec.fileId != options.fileNumber) continue;
    if (!options.find.empty()) {
      // The name is tried in two forms, the first 20 bytes of entityName and the full name from
      // ClientName. Either may match, but only from its start.
      const std::string surname = Collated(db.image.spec, FieldText(rec.name.entityName, 20));
      const std::string full = Collated(db.image.spec, ClientName(rec, options.taxType));
      if (!StartsWith(surname, wanted) && !StartsWith(full, wanted)) continue;
    }
    found.push_back(rec);
  }
  std::sort(found.begin(), found.end(),
            [](const KvDbRec_t& a, const KvDbRec_t& b) { return a.clientId < b.clientId; });
  // JSON output returns before the table, so stdout carries nothing but the document.
  if (settings.json) {
    Json list = Json::array();
    for (const KvDbRec_t& rec : found) list.push_back(ClientRecordJson(rec, options.taxType));
    PrintJson({{"command", "clients"},
               {"database", db.path},
               {"taxType", options.taxType},
               {"count", found.size()},
               {"clients", list}});
    return kExitSound;
  }
  std::printf("%10s %10s %4s  %-28s %-4s %9s %8s %7s  %s\n", "client", "file", "type", "name",
              "acct", "SIN", "date", "summary", "active years");
  for (const KvDbRec_t& rec : found) {
    std::string years;
    for (int y : ActiveYears(rec)) years += (years.empty() ? "" : " ") + std::to_string(y);
    // The type is bits 12 to 14 of yearInfo: 0x3005 >> 12 is 3, and & 7 drops any higher bits.
    // %09d restores leading zeros, so 12345678 prints as 012345678.
    std::printf("%10d %10d %4u  %-28s %-4s %09d %8d %7u  %s\n", rec.clientId, rec.fileId,
                (rec.yearInfo >> 12) & 7u, Printable(ClientName(rec, options.taxType)).c_str(),
                Printable(FieldText(rec.acct, sizeof rec.acct)).c_str(), rec.sin, rec.keyDate,
                rec.sumRecSeqNum, years.c_str());
  }
  std::printf("%zu clients\n", found.size());
  return kExitSound;
}

// Walks the summary file slot by slot and lists what decodes. Damage in one slot does not stop the
// listing; it is reported and remembered for the exit status.
int RunSummary(const Settings& settings, const SummaryOptions& options) {
  UseTaxType(settings.root, options.taxType, options.year);
  const std::string path = SumFilePath(settings.root.c_str(), options.taxType, options.year);
  if (!FileExists(path)) {
    return Fail(settings, "summary", path, Format("no summary file for %d", options.year),
                kExitProblems);
  }
  SummaryImage image;
  if (!ReadSummaryFile(path, options.taxType, options.year, &image)) {
    return Fail(settings, "summary", path,
                image.problems.empty() ? "cannot be read" : image.problems.front(), kExitProblems);
  }
  bool sound = true;
  Json list = Json::array();
  if (!settings.json) {
    std::printf("%7s %10s %4s  %-30s %-4s %8s %8s %6s %6s\n", "slot", "client", "type", "name",
                "acct", "year", "client", "print", "efile");
  }
  uint64_t count = 0, unchecked = 0;
  // Slot 0 is the header's place, so records run from 1 up to and including image.slots.
  for (uint32_t seq = 1; seq <= image.slots; ++seq) {
    SummarySlot slot = DecodeSummarySlot(image, seq);
    if (slot.empty) continue;
    if (slot.unchecked) {
      ++unchecked;
      continue;
    }
    // Problems go to stderr in JSON mode too, which keeps stdout parseable. A record can have
    // problems and still be decoded, and is then listed as well.
    for (const std::string& p : slot.problems) {
      sound = false;
      std::fprintf(stderr, "kvw: %s: slot %u: %s\n", path.c_str(), seq, p.c_str());
    }
    // An undecoded slot has no record object, so this test must precede GetSumRec.
    if (!slot.decoded) continue;
    ++count;
    const SumRec_t& r = *slot.record->GetSumRec();
    if (settings.json) {
      Json j = SummaryRecordJson(r);
      // The slot is where the record lies, while "seq" is the number it carries; the two differ
      // for a misplaced record.
      j["slot"] = seq;
      list.push_back(j);
      continue;
    }
    // 60 characters of name plus a terminator, zeroed beforehand.
    char name[61] = {};
    slot.record->GetClientName(name, 60, 0);
    std::string shown = FieldText(name, 60);
    // Surname and given name stand 30 characters apart; one blank is enough here.
    if (options.taxType == 1 && shown.size() > 30) {
      shown = FieldText(name, 30) + ", " + FieldText(name + 30, 30);
    }
    // kSumClientTypeShift moves the client type down to the lowest three bits. The two status
    // words and the efile codes print in hexadecimal.
    std::printf("%7u %10d %4u  %-30s %-4s %08x %08x %6d %6x\n", seq, r.clientId,
                (r.flags >> kSumClientTypeShift) & 7u, Printable(shown).c_str(),
                Printable(FieldText(r.acct, sizeof r.acct)).c_str(), r.yearStatus, r.clientStatus,
                r.printStatus, r.efileCodes);
  }
  if (unchecked > 0) {
    std::fprintf(stderr, "kvw: %llu scrambled records were not read: no key was given (--key-file or %s)\n",
                 static_cast<unsigned long long>(unchecked), kKeyFileVariable);
  }
  if (settings.json) {
    PrintJson({{"command", "summary"},
               {"file", path},
               {"taxType", options.taxType},
               {"year", options.year},
               {"count", count},
               {"records", list}});
  } else {
    std::printf("%llu summary records\n", static_cast<unsigned long long>(count));
  }
  // Unread scrambled records also deny the sound status, since the list is then incomplete.
  return sound && unchecked == 0 ? kExitSound : kExitProblems;
}

// Lists the locks with the family names looked up in the client database. That database is
// optional here: without it the locks are still listed, with blank names.
int RunLocks(const Settings& settings, int taxType) {
  UseTaxType(settings.root, taxType, 0);
  ClientLockFile file = ReadClientLocks(settings.root, taxType);
  ClientDatabase db;
  LoadClientDatabase(settings.root, taxType, &db);
  auto familyName = [&](int32_t clientId) {
    // An unreadable database and an unknown client both give an empty name. The record is copied
    // out of the raw bytes because those need not be aligned for KvDbRec_t.
    const uint8_t* stored = db.readable ? db.Find(clientId) : nullptr;
    if (stored == nullptr) return std::string();
    KvDbRec_t rec;
    std::memcpy(&rec, stored, sizeof rec);
    return ClientName(rec, taxType);
  };
  if (settings.json) {
    Json list = Json::array();
    for (const ClientLock& l : file.locks) {
      list.push_back({{"clientId", l.clientId},
                      {"family", Printable(familyName(l.clientId))},
                      {"user", Printable(l.user)},
                      {"time", l.time},
                      {"running", l.running},
                      {"instance", Printable(l.instance)}});
    }
    PrintJson({{"command", "locks"},
               {"file", file.path},
               {"present", file.present},
               {"taxType", taxType},
               {"count", file.locks.size()},
               {"locks", list},
               {"problems", file.problems}});
  } else {
    std::printf("%10s  %-28s %-4s  %-19s  %s\n", "family", "name", "user", "taken", "holder");
    for (const ClientLock& l : file.locks) {
      // The temporary strings behind these c_str() calls live until printf returns, so the
      // pointers stay valid for the call.
      std::printf("%10d  %-28s %-4s  %-19s  %s\n", l.clientId,
                  Printable(familyName(l.clientId)).c_str(), Printable(l.user).c_str(),
                  TimeText(l.time).c_str(),
                  l.running ? ("running: " + Printable(l.instance)).c_str()
                            : "stale: the user runs no instance");
    }
    std::printf("%zu locks\n", file.locks.size());
  }
  PrintProblems(file.path, file.problems);
  // The status follows file.problems; the loops above add nothing to it for a stale lock, which
  // kvw verify does report as a problem.
  return file.problems.empty() ? kExitSound : kExitProblems;
}

}  // namespace kvw::tool
