// kvw analyse FILE: the library's file analysis of a family file (every
// section with its place, size, time of writing and verdict, read without
// loading the family), as text or JSON. The library finds the file through the
// family file directory, so FILE must lie where a data root puts it:
// <root>/T<n>/<year>/<number>.<letter><yy>.
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "family/kv_file_format.h"
#include "kvwflat/kvwflat.h"
#include "platform/path.h"
#include "tools/kvw/commands.h"
#include "tools/kvw/data_root.h"
#include "tools/kvw/family_image.h"

namespace kvw::tool {
namespace {

namespace kf = kvfile;

// What the library needs to find the file again by itself: root and taxType go to the directory's
// Init, year and fileNumber to KVFlat_AnalyseFile.
struct Place {
  std::string root;
  int taxType = 0;
  int year = 0;
  int32_t fileNumber = 0;
};

// Where the file lies in its data root; false with *why when its name or
// folders are not those of a family file in a data root.
bool Locate(const std::string& file, Place* place, std::string* why) {
  int yearDigits = 0;
  place->taxType = TaxTypeOfFileName(file, &yearDigits);
  const std::string name = platform::BaseName(file);
  const std::string stem = name.substr(0, name.rfind('.'));
  const std::string yearFolder = platform::DirName(file);
  const std::string typeFolder = platform::DirName(yearFolder);
  const std::string year = platform::BaseName(yearFolder);
  // At most nine digits keep the number within int32_t (999999999 is below 2147483647), and the
  // year is known to be four digits before std::stoi sees it, which throws on text that is no
  // number. The year folder must also agree with the extension: for 2024/100.P24, 2024 % 100 is
  // 24.
  if (place->taxType == 0 || !AllDigits(stem) || stem.size() > 9 || year.size() != 4 ||
      !AllDigits(year) || std::stoi(year) % 100 != yearDigits) {
    *why = "not a family file's place in a data root (<root>/T<n>/<year>/<number>.<letter><yy>)";
    return false;
  }
  place->year = std::stoi(year);
  place->fileNumber = static_cast<int32_t>(std::stol(stem));
  place->root = platform::DirName(typeFolder);
  // An empty root, as when the given path starts at the T<n> folder, means the current directory.
  if (place->root.empty()) place->root = ".";
  const TaxTypeFolder expected = TaxTypeFolderOf(place->root, place->taxType);
  // Comparing just the last folder names leaves the way the root is written out of it. The
  // comparison is exact, so upper and lower case count.
  if (platform::BaseName(typeFolder) != platform::BaseName(expected.path)) {
    *why = "its name's letter does not belong to the folder " + platform::BaseName(typeFolder);
    return false;
  }
  return true;
}

// What a status word means, for people.
std::string StatusText(int32_t status) {
  switch (status) {
    case 0:
      return "sound";
    case KVFLAT_ANALYSIS_NOT_UNPACKED:
      return "not unpacked: too short for a record header, or it would unpack to more than "
             "a record can hold (code 9)";
    case FILE_ERR_READ:
      return Format("the file's end cuts the section (code 0x%X)", status);
    case FILE_ERR_SEEK:
      return Format("the section's offset lies before the file (code 0x%X)", status);
    default:
      // The order matters: the codes with a text of their own are taken by the cases above, then
      // whatever is left from 0x500000 up is put down to the container, and the rest goes to
      // UnpackProblem.
      if (status >= 0x500000) return Format("the container cannot read it (code 0x%X)", status);
      return UnpackProblem(status);
  }
}

std::string Name(const KVFlatAnalysisEntry_t& e) {
  return Printable(FieldText(e.name, sizeof e.name));
}

}  // namespace

// Checks the file and its place, points the library's directory at the root, runs the analysis
// into a buffer of fixed size and prints the result as JSON or a table. A missing file gives
// kExitUsage; whatever else stops the analysis, or a single counted problem, gives kExitProblems.
int RunAnalyse(const Settings& settings, const AnalyseOptions& options) {
  const std::string& file = options.file;
  if (!FileExists(file)) return Fail(settings, "analyse", file, "no such file", kExitUsage);
  Place place;
  std::string why;
  if (!Locate(file, &place, &why)) return Fail(settings, "analyse", file, why, kExitProblems);
  // The directory only names paths: it creates nothing and opens nothing.
  if (!g_pCKVFileDir->Init(place.root.c_str(), place.taxType)) {
    return Fail(settings, "analyse", file,
                Format("the data root %s cannot be used (code 0x%X)", place.root.c_str(),
                       g_pCKVFileDir->GetErrorCode()),
                kExitProblems);
  }
  kf::FileHeader header;
  // Sized up front because the library fills the caller's array and is told its size as the limit;
  // count then says how many entries were filled.
  std::vector<KVFlatAnalysisEntry_t> entries(kf::kMaxReadableEntries);
  int count = 0, version = 0, date = 0;
  // With problemsOnly the library itself leaves out the sound sections, so count and the loops
  // below cover just the others.
  if (KVFlat_AnalyseFile(place.fileNumber, place.year, header.bytes.data(), entries.data(),
                         &count, static_cast<int>(entries.size()), options.problemsOnly ? 1 : 0,
                         &version, &date) != 0) {
    // Why, as far as a read of its own can tell.
    std::vector<uint8_t> bytes;
    // The failed call is explained by reading the file afresh and trying the causes in order: not
    // opened, not read, damaged image. This read comes later than the library's, so it can succeed
    // where that one failed; the last branch answers for that case.
    const int code = ReadFamilyFile(file, &bytes);
    std::string damage;
    if (code == FILE_ERR_OPEN) {
      why = "busy: another process held it through every attempt";
    } else if (code != 0) {
      why = Format("the file cannot be read (code 0x%X)", code);
    } else if (!kf::ValidateImage(bytes, "KVLYN", &damage)) {
      why = "its header or directory is damaged (" + damage + "); see kvw dump";
    } else {
      why = "the library could not read it";
    }
    return Fail(settings, "analyse", file, "not analysed: " + why, kExitProblems);
  }
  // Cuts off the unfilled tail, which the loops below would otherwise list as sections.
  entries.resize(static_cast<size_t>(count));
  size_t problems = 0;
  Json sections = Json::array();
  for (const KVFlatAnalysisEntry_t& e : entries) {
    // A section can have status 0 and still be a problem, through a negative sizeCheck. One that
    // fails both ways counts once, so problems is a number of sections, not of faults.
    if (e.status != 0 || e.sizeCheck < 0) ++problems;
    sections.push_back({{"section", e.section},
                        {"name", Name(e)},
                        {"member", e.member},
                        {"recordType", e.recordType},
                        {"offset", e.offset},
                        {"length", e.length},
                        {"dataLength", e.dataLength},
                        {"written", e.time},
                        {"status", e.status},
                        {"statusText", StatusText(e.status)},
                        {"sizeCheck", e.sizeCheck},
                        {"version", e.version},
                        {"date", e.date}});
  }
  if (settings.json) {
    Json h = FamilyHeaderJson(header);
    // The directory's own count from the header; "count" below is the number of sections listed,
    // which is smaller when sound ones are left out.
    h["entries"] = header.Count();
    PrintJson({{"command", "analyse"},
               {"file", file},
               {"fileNumber", place.fileNumber},
               {"year", place.year},
               {"header", h},
               {"version", version},
               {"date", date},
               {"count", count},
               {"problems", problems},
               {"sections", sections}});
    return problems == 0 ? kExitSound : kExitProblems;
  }
  std::printf("file analysis of %s (file %d, %d)\n", file.c_str(), place.fileNumber, place.year);
  std::printf("  header: %d directory entries, change counter %lld, changed %s\n",
              header.Count(), static_cast<long long>(header.Counter()),
              TimeText(header.Time()).c_str());
  // A missing key does not stop the analysis. The note is printed in the text form only, since the
  // JSON branch has returned by now.
  if (!HaveKey()) {
    std::printf("  no key (--key-file or KVW_KEY_FILE): scrambled sections cannot be unpacked\n");
  }
  std::printf("%8s  %-8s %6s %4s %8s %7s %7s  %-19s  %4s %7s %10s  %s\n", "section", "name",
              "member", "type", "offset", "length", "data", "written", "size", "version", "date",
              "status");
  for (const KVFlatAnalysisEntry_t& e : entries) {
    const char* size = e.sizeCheck > 0 ? "ok" : e.sizeCheck < 0 ? "BAD" : "-";
    // StatusText would call status 0 "sound", so a section that fails only the size check gets its
    // own wording. With a nonzero status that status is explained instead, and the size column
    // still shows BAD.
    std::printf("%8d  %-8s %6d %4d %8d %7d %7d  %-19s  %4s %7d %10d  %s\n", e.section,
                Name(e).c_str(), e.member, e.recordType, e.offset, e.length, e.dataLength,
                TimeText(e.time).c_str(), size, e.version, e.date,
                e.sizeCheck < 0 && e.status == 0
                    ? "the record header's compressed length is not the directory's length"
                    : StatusText(e.status).c_str());
  }
  std::printf("version %d, date %d (member 1's print queue or carry-forward record, plan 0)\n",
              version, date);
  std::printf("%d sections%s, %zu %s\n", count, options.problemsOnly ? " with problems" : "",
              problems, problems == 1 ? "problem" : "problems");
  return problems == 0 ? kExitSound : kExitProblems;
}

}  // namespace kvw::tool
