// kvw verify: every tax type's client database, pending-write check file and
// year folders (family files, summary file) under a data root, read-only.
#include <algorithm>
#include <cctype>
#include <map>
#include <cstring>
#include <unordered_map>

#include "family/kv_file.h"
#include "platform/env.h"
#include "summary/sum_file.h"
#include "tools/kvw/client_database.h"
#include "tools/kvw/client_locks.h"
#include "tools/kvw/commands.h"
#include "tools/kvw/data_root.h"
#include "tools/kvw/family_image.h"
#include "tools/kvw/progress.h"
#include "tools/kvw/summary_image.h"

namespace kvw::tool {

namespace {

// Both the file's real length and the length declared in its header are held to this size.
constexpr size_t kPendingFileSize = 856;

// Carries one verify run through its files. Each checking method handles one file, adds its
// findings and raises the matching tallies in result. uncheckedScrambled adds up over family and
// summary files, so that Verify can report it in one note at the end. Settings and result are only
// referred to and must outlive the Run.
struct Run {
  const Settings& settings;
  VerifyResult* result;
  uint64_t uncheckedScrambled = 0;

  Findings& findings() { return result->findings; }

  // Adds the problems and notes of one thing and counts it in the tally.
  void Take(const std::string& file, const std::string& where,
            const std::vector<std::string>& problems, const std::vector<std::string>& notes,
            bool* anyProblem) {
    // The flag is only raised, never cleared, so a caller can pass the same one through several
    // calls. Notes do not raise it. Callers turn it into a tally count.
    for (const std::string& p : problems) findings().Problem(file, where, p);
    for (const std::string& n : notes) findings().Note(file, where, n);
    if (!problems.empty()) *anyProblem = true;
  }

  // Reads one family file, decodes it in memory and files the findings of the file and of its
  // sections. A file that cannot be read counts as found and as a problem, but not as checked.
  void FamilyFile(const YearFolder::FamilyFile& f) {
    Tally& files = result->familyFiles;
    ++files.found;
    if (f.pendingReplacement) {
      findings().Note(f.path, "",
                      "an interrupted rewrite waits beside it (.new); the library's next open "
                      "finishes it, and the file was checked as it stands");
    }
    std::vector<uint8_t> bytes;
    const int code = ReadFamilyFile(f.path, &bytes);
    // A busy file counts under both busy and problems, because nothing could be said about its
    // contents.
    if (code == FILE_ERR_OPEN) {
      ++files.busy;
      ++files.problems;
      findings().Problem(f.path, "", "busy: another process held it through every attempt");
      return;
    }
    if (code != 0) {
      ++files.problems;
      findings().Problem(f.path, "", Format("cannot be read (code 0x%X)", code));
      return;
    }
    ++files.checked;
    FamilyFileImage image;
    // The bytes move into the decoder; the local vector must not be used afterwards.
    DecodeFamilyFile(f.path, std::move(bytes), false, &image);
    bool fileProblem = false;
    Take(f.path, "", image.problems, image.notes, &fileProblem);
    for (const Section& s : image.sections) {
      ++result->sections.found;
      // A section that could not be descrambled counts as found but not as checked; problems and
      // notes it carries are still taken.
      if (s.unchecked) {
        ++uncheckedScrambled;
      } else {
        ++result->sections.checked;
      }
      bool sectionProblem = false;
      Take(f.path, Describe(s.id), s.problems, s.notes, &sectionProblem);
      // Three bad sections raise the section problems by 3 but the family file problems by 1,
      // through fileProblem.
      if (sectionProblem) {
        ++result->sections.problems;
        fileProblem = true;
      }
    }
    if (fileProblem) ++files.problems;
  }

  // Checks a year's summary file record by record and compares its records with the client
  // database. The database must belong to the same tax type; if it is not readable, the comparison
  // is left out.
  void SummaryFile(const std::string& path, int taxType, int year, const ClientDatabase& db) {
    Tally& files = result->summaryFiles;
    ++files.found;
    SummaryImage image;
    bool fileProblem = false;
    const bool ok = ReadSummaryFile(path, taxType, year, &image);
    // Taken before ok is tested, so that the reason for a refused header reaches the findings.
    Take(path, "", image.problems, image.notes, &fileProblem);
    if (!ok) {
      ++files.problems;
      return;
    }
    ++files.checked;
    Tally& records = result->summaryRecords;
    for (uint32_t seq = 1; seq <= image.slots; ++seq) {
      SummarySlot slot = DecodeSummarySlot(image, seq);
      if (slot.empty) continue;
      ++records.found;
      if (slot.unchecked) {
        ++uncheckedScrambled;
        continue;
      }
      ++records.checked;
      // The slot's own problems move into a local list that the database checks extend, so a
      // record with several faults still counts once in the tally.
      std::vector<std::string> problems = std::move(slot.problems);
      // Without a readable database no client could be found, and the missing lookup would be
      // blamed on the records.
      if (slot.decoded && db.readable) {
        const SumRec_t& r = *slot.record->GetSumRec();
        const uint8_t* stored = db.Find(r.clientId);
        if (stored == nullptr) {
          problems.push_back(Format("client %d is not in the client database", r.clientId));
        } else {
          KvDbRec_t client;
          std::memcpy(&client, stored, sizeof client);
          // The link must hold in both directions: if slot 7 holds client 42's record, client 42's
          // sumRecSeqNum must be 7. IsMatch is asked only once that agrees.
          if (client.sumRecSeqNum != seq) {
            problems.push_back(Format("client %d's client record names sequence number %u",
                                      r.clientId, client.sumRecSeqNum));
          } else if (!slot.record->IsMatch(&client)) {
            problems.push_back(Format("it does not match client %d's client record (creation "
                                      "time and date both differ)",
                                      r.clientId));
          }
        }
      }
      bool slotProblem = false;
      Take(path, Format("slot %u", seq), problems, {}, &slotProblem);
      if (slotProblem) {
        ++records.problems;
        fileProblem = true;
      }
    }
    if (fileProblem) ++files.problems;
  }

  // Checks the client database in three passes: which slots hold a record, whether client ids are
  // positive, and whether unique keys are unique. The change log beside it is checked last, and
  // its problems count against the database file.
  void ClientDatabaseFile(const ClientDatabase& db) {
    Tally& files = result->clientDatabases;
    ++files.found;
    bool fileProblem = false;
    const EngineImage& image = db.image;
    Take(db.path, "", image.problems, image.notes, &fileProblem);
    if (!db.engineFormat) {
      // A foreign format by itself is only a note, and is left out when the image has already
      // named a problem. The file does not count as checked either way.
      if (!fileProblem) {
        findings().Note(db.path, "", "not a file of the library's own engine: not checked");
      }
      if (fileProblem) ++files.problems;
      return;
    }
    // Slot count, slot size and key layout come from the header, so nothing below can work without
    // a sound one.
    if (!image.headerSound) {
      ++files.problems;
      return;
    }
    ++files.checked;
    const FastTrieveFileSpec& spec = image.spec;
    Tally& records = result->clientRecords;
    std::vector<uint32_t> held;
    // Here slots includes slot 0, so the loop stops before image.slots. In a SummaryImage the
    // count leaves the header's slot out and the loop runs up to it.
    for (uint32_t n = 1; n < image.slots; ++n) {
      const uint32_t seq = image.SequenceOf(image.Slot(n));
      // A record belongs in the slot of its own sequence number. Sequence number 0 is passed over
      // as no record; any other mismatch is a problem, and such a record stays out of the checks
      // below.
      if (seq == n) {
        held.push_back(n);
        continue;
      }
      if (seq != 0) {
        ++records.found;
        ++records.problems;
        fileProblem = true;
        findings().Problem(db.path, Format("slot %u", n),
                           Format("it holds a record of sequence number %u, which the engine "
                                  "does not index",
                                  seq));
      }
    }
    records.found += held.size();
    records.checked += held.size();
    // One mark per slot number, so a record that fails both the id check and a key check counts
    // once.
    std::vector<bool> bad(image.slots, false);
    if (db.readable) {
      for (uint32_t n : held) {
        int32_t id = 0;
        // The client id is the first four bytes of the record.
        std::memcpy(&id, image.Slot(n), sizeof id);
        if (id <= 0) {
          bad[n] = true;
          findings().Problem(db.path, Format("slot %u", n), Format("it names client %d", id));
        }
      }
    }
    // Keys the file declares unique must be.
    for (int k = 0; k < spec.numberOfKeys; ++k) {
      const FastTrieveKeySpec& key = spec.keys[k];
      // Keys that allow duplicates are skipped, and so is the sequence key. sequenceKey counts
      // from 1 while k counts from 0, hence the - 1.
      if ((key.flags & kvw::engine::kKeyFlagDuplicates) != 0 || k == spec.sequenceKey - 1) continue;
      const bool nullKey = (key.flags & kvw::kKeyNull) != 0;
      std::unordered_map<std::string, uint32_t> seen;
      seen.reserve(held.size());
      for (uint32_t n : held) {
        const uint8_t* record = image.Slot(n);
        // With the null flag, records whose key bytes are all zero are not held to uniqueness.
        // position counts from 1: position 5 with length 4 covers offsets 4 to 7. The test for
        // position > 0 keeps the start from falling before the record.
        if (nullKey && key.position > 0 &&
            std::all_of(record + key.position - 1, record + key.position - 1 + key.length,
                        [](uint8_t b) { return b == 0; })) {
          continue;
        }
        // emplace keeps the first slot seen with a value. If slots 3, 8 and 9 share one, 8 and 9
        // are each reported against 3, and slot 3 is not marked.
        auto [it, added] = seen.emplace(KeyValue(spec, k, record), n);
        if (!added) {
          bad[n] = true;
          findings().Problem(db.path, Format("slot %u", n),
                             Format("key %d is unique, but its value %s is also in slot %u", k,
                                    KeyValueText(spec, k, record).c_str(), it->second));
        }
      }
    }
    // Adds to the misplaced records counted above; those never entered held, so none is counted
    // twice.
    const uint64_t badRecords = static_cast<uint64_t>(std::count(bad.begin(), bad.end(), true));
    records.problems += badRecords;
    if (badRecords > 0) fileProblem = true;

    ChangeLogImage log = ReadChangeLog(ChangeLogPath(db.path));
    // A missing change log is a note and leaves the database's verdict unchanged.
    if (!log.present) {
      findings().Note(log.path, "", "missing; the engine makes an empty one at its next open");
    }
    Take(log.path, "", log.problems, log.notes, &fileProblem);
    if (fileProblem) ++files.problems;
  }

  // Checks the client locks of one tax type: usable entries, one lock per family, one family per
  // user, and a running holder. A missing lock file is neither counted nor reported.
  void LockFile(const std::string& root, int taxType) {
    ClientLockFile file = ReadClientLocks(root, taxType);
    if (!file.present) return;
    Tally& files = result->lockFiles;
    ++files.found;
    if (file.busy) ++files.busy;
    std::vector<std::string> problems = std::move(file.problems);
    if (!file.busy) ++files.checked;
    std::map<int32_t, std::string> families;
    std::map<std::string, int32_t> users;
    for (const ClientLock& l : file.locks) {
      const std::string who = Format("family %d, user \"%s\"", l.clientId, Printable(l.user).c_str());
      // Such an entry is kept out of both maps, so it cannot cause false duplicates further down.
      if (l.clientId <= 0 || l.user.empty()) {
        problems.push_back(who + ": not a lock the lock manager makes");
        continue;
      }
      if (!families.emplace(l.clientId, l.user).second) {
        problems.push_back(who + ": the family is locked a second time");
      }
      // Users are compared in upper case, so "ab" and "AB" are one user. toupper needs the
      // unsigned char cast, as a negative char is outside its range.
      std::string key = l.user;
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The failed emplace leaves the first family in place, and users[key] reads it back: with
      // locks on families 5 and 9 for one user, the message for 9 names 5.
      if (!users.emplace(key, l.clientId).second) {
        problems.push_back(who + Format(": the user holds the lock on family %d too", users[key]));
      }
      // Being stale is tested apart from the duplicates, so one lock can give several problems.
      if (!l.running) {
        problems.push_back(who + ": the lock, taken " + TimeText(l.time) +
                           ", is stale: the user runs no instance (the next lock of the "
                           "family takes it over)");
      }
    }
    bool any = false;
    Take(file.path, "", problems, {}, &any);
    if (any) ++files.problems;
  }

  // Checks the length and the fixed header fields of the pending-write check file; what follows
  // the version text is not looked at.
  void PendingCheckFile(const std::string& path) {
    Tally& files = result->pendingCheckFiles;
    ++files.found;
    std::vector<uint8_t> bytes;
    std::string problem;
    if (!ReadShared(path, &bytes, &problem)) {
      ++files.problems;
      findings().Problem(path, "", problem);
      return;
    }
    ++files.checked;
    std::vector<std::string> problems;
    int32_t declared = 0;
    // Read only if the bytes exist. A shorter file keeps declared at 0 and is reported for its
    // size below.
    if (bytes.size() >= 12) std::memcpy(&declared, bytes.data() + 8, sizeof declared);
    // Only the first fault is reported. The size test leads, which keeps the comparisons after it
    // within the buffer.
    if (bytes.size() != kPendingFileSize) {
      problems.push_back(Format("the file holds %zu bytes, not 856", bytes.size()));
    } else if (std::memcmp(bytes.data(), "KVPENDG", 8) != 0) {
      // Eight bytes take in the terminating zero of the seven-letter signature; the version's
      // seven bytes do the same for its six characters.
      problems.push_back("the file does not start with the signature \"KVPENDG\"");
    } else if (declared != static_cast<int32_t>(kPendingFileSize)) {
      problems.push_back(Format("the header declares %d bytes, not 856", declared));
    } else if (std::memcmp(bytes.data() + 12, "01.001", 7) != 0) {
      problems.push_back("the header does not carry the version \"01.001\"");
    }
    bool any = false;
    Take(path, "", problems, {}, &any);
    if (any) ++files.problems;
  }
};

}  // namespace

// Works in two rounds: it first collects the tax types and their year folders to learn the total
// for the progress display, then checks them in that order. Results go into result only; printing
// is left to the caller.
void Verify(const Settings& settings, VerifyResult* result) {
  Run run{settings, result};
  const std::string& root = settings.root;
  struct Plan {
    TaxTypeFolder type;
    std::vector<YearFolder> years;
  };
  std::vector<Plan> plans;
  uint64_t total = 0;
  for (const TaxTypeFolder& t : TaxTypeFolders(root)) {
    Plan p{t, {}};
    for (int year : YearFolders(t.path)) {
      p.years.push_back(ReadYearFolder(t, year));
      // The total must match the Step calls below. A tax type with one year of 3 family files and
      // a summary file gives 4 + 2 = 6.
      total += p.years.back().familyFiles.size() + (p.years.back().hasSummaryFile ? 1 : 0);
    }
    total += 2;  // the client database; the pending-check and lock files
    plans.push_back(std::move(p));
  }
  if (plans.empty()) {
    result->findings.Problem(root, "", "no tax-type folder (T1, T2, T3, T5013) lies under it");
    return;
  }
  Progress progress("verify", settings.quiet);
  progress.Start(total);
  for (const Plan& p : plans) {
    const int t = p.type.taxType;
    // The tax type is set before its database is loaded, with year 0, and set again with the real
    // year for each year folder.
    UseTaxType(root, t, 0);
    ClientDatabase db;
    // Loaded once per tax type and kept for all its years, since their summary records are
    // compared with it.
    LoadClientDatabase(root, t, &db);
    if (db.present) {
      run.ClientDatabaseFile(db);
    } else if (!p.years.empty()) {
      result->findings.Note(db.path, "", "no client database");
    }
    progress.Step(db.path);
    const std::string pending = PendingCheckPath(root);
    // This path depends on the root alone, so the file is taken with tax type 1 and not once per
    // type.
    if (t == 1 && FileExists(pending)) run.PendingCheckFile(pending);
    run.LockFile(root, t);
    // One step covers the pending-check and lock files whether or not they exist, as the total
    // counted them.
    progress.Step(pending);
    for (const YearFolder& y : p.years) {
      UseTaxType(root, t, y.year);
      for (const std::string& stray : y.strayReplacements) {
        result->findings.Note(stray, "", "a rewrite's file lies here without its family file");
      }
      for (const YearFolder::FamilyFile& f : y.familyFiles) {
        run.FamilyFile(f);
        progress.Step(f.path);
      }
      if (y.hasSummaryFile) {
        const std::string path = SumFilePath(root.c_str(), t, y.year);
        run.SummaryFile(path, t, y.year, db);
        progress.Step(path);
      }
    }
  }
  progress.Finish();
  // One note with the sum replaces a finding per record, which without a key could flood the list.
  if (run.uncheckedScrambled > 0) {
    result->findings.Note(root, "",
                          Format("%llu scrambled records were not checked: no key was given "
                                 "(--key-file or %s)",
                                 static_cast<unsigned long long>(run.uncheckedScrambled),
                                 kKeyFileVariable));
  }
}

// Runs Verify, then prints the findings and a table of tallies, or the same as one JSON document.
// The exit status comes from result.sound() in both modes.
int RunVerify(const Settings& settings) {
  VerifyResult result;
  Verify(settings, &result);
  struct Row {
    const char* name;
    const char* key;
    // A reference into result, so the rows show the tallies as Verify left them and must not
    // outlive result.
    const Tally& tally;
  };
  const Row rows[] = {
      {"family files", "familyFiles", result.familyFiles},
      {"sections", "sections", result.sections},
      {"summary files", "summaryFiles", result.summaryFiles},
      {"summary records", "summaryRecords", result.summaryRecords},
      {"client databases", "clientDatabases", result.clientDatabases},
      {"client records", "clientRecords", result.clientRecords},
      {"pending-check files", "pendingCheckFiles", result.pendingCheckFiles},
      {"lock files", "lockFiles", result.lockFiles},
  };
  if (settings.json) {
    Json summary = Json::object();
    for (const Row& r : rows) {
      summary[r.key] = {{"found", r.tally.found},
                        {"checked", r.tally.checked},
                        {"problems", r.tally.problems},
                        {"busy", r.tally.busy}};
    }
    PrintJson({{"command", "verify"},
               {"root", settings.root},
               {"sound", result.sound()},
               {"problems", result.findings.Problems()},
               {"summary", summary},
               {"findings", result.findings.ToJson()}});
  } else {
    result.findings.Print(stdout);
    if (!result.findings.All().empty()) std::printf("\n");
    std::printf("%-20s %10s %10s %10s %6s\n", "", "found", "checked", "problems", "busy");
    for (const Row& r : rows) {
      std::printf("%-20s %10llu %10llu %10llu %6llu\n", r.name,
                  static_cast<unsigned long long>(r.tally.found),
                  static_cast<unsigned long long>(r.tally.checked),
                  static_cast<unsigned long long>(r.tally.problems),
                  static_cast<unsigned long long>(r.tally.busy));
    }
    // The string from Format lives until printf returns, so its c_str() is still valid there.
    std::printf("\n%s\n", result.sound()
                              ? "sound"
                              : Format("%zu problems", result.findings.Problems()).c_str());
  }
  return result.sound() ? kExitSound : kExitProblems;
}

}  // namespace kvw::tool
