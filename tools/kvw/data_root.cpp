/*
 * Turns a root, a tax type and a year into the paths of the files kept there, and finds out which
 * folders and family files are present. TaxTypeFolderOf supplies the folder number and extension
 * letter that the other path and listing functions build on. ReadYearFolder sorts one directory
 * listing into family files and replacements, matching the two after the listing because entries
 * may come in either order. No state is kept between calls.
 */
#include "tools/kvw/data_root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "platform/env.h"
#include "platform/path.h"
#include "summary/sum_file.h"

namespace kvw::tool {

namespace {

// Indexed by tax type less one, so tax type 4 gives S.
constexpr char kLetters[] = {'P', 'C', 'T', 'S'};

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since toupper is undefined for negative char values.
bool SameLetters(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

TaxTypeFolder TaxTypeFolderOf(const std::string& root, int taxType) {
  TaxTypeFolder t;
  t.taxType = taxType;
  t.folderNumber = taxType == 4 ? 5013 : taxType;
  t.letter = kLetters[taxType - 1];
  t.path = platform::JoinPath(root, "T" + std::to_string(t.folderNumber));
  return t;
}

std::vector<TaxTypeFolder> TaxTypeFolders(const std::string& root) {
  std::vector<TaxTypeFolder> present;
  platform::Env* env = platform::GetEnv();
  for (int taxType = 1; taxType <= 4; ++taxType) {
    TaxTypeFolder t = TaxTypeFolderOf(root, taxType);
    platform::FileInfo info;
    if (env->GetFileInfo(t.path, &info).ok() && info.is_dir) present.push_back(t);
  }
  return present;
}

std::vector<int> YearFolders(const std::string& taxTypeFolder) {
  std::vector<platform::DirEntry> entries;
  std::vector<int> years;
  // The four-character pattern also keeps stoi below in range, as four digits cannot overflow an
  // int.
  if (!platform::GetEnv()->ListDir(taxTypeFolder, "????", &entries).ok()) return years;
  for (const platform::DirEntry& e : entries) {
    if (e.is_dir && AllDigits(e.name)) years.push_back(std::stoi(e.name));
  }
  std::sort(years.begin(), years.end());
  return years;
}

YearFolder ReadYearFolder(const TaxTypeFolder& type, int year) {
  YearFolder folder;
  folder.year = year;
  folder.path = platform::JoinPath(type.path, std::to_string(year));
  char extension[8];
  // The year 2024 gives "P24" for tax type 1. Adding 100 before the second remainder keeps the
  // number in 0 to 99 for a negative year too.
  std::snprintf(extension, sizeof extension, "%c%02d", type.letter, ((year % 100) + 100) % 100);
  std::vector<platform::DirEntry> entries;
  platform::GetEnv()->ListDir(folder.path, "*", &entries);
  std::map<int64_t, YearFolder::FamilyFile> files;
  std::vector<std::string> pending;
  const std::string summaryName = platform::BaseName(SumFilePath("", type.taxType, year));
  for (const platform::DirEntry& e : entries) {
    if (e.is_dir) continue;
    if (SameLetters(e.name, summaryName)) {
      folder.hasSummaryFile = true;
      continue;
    }
    std::string name = e.name;
    bool replacement = false;
    for (const char* suffix : {".new", ".tmp"}) {
      // The size test leaves at least one character once the suffix is cut: "123.P24.new" becomes
      // "123.P24".
      if (name.size() > 4 && SameLetters(name.substr(name.size() - 4), suffix)) {
        name.resize(name.size() - 4);
        replacement = true;
        break;
      }
    }
    const size_t dot = name.find('.');
    // At most ten digits may precede the dot, so stoll cannot overflow.
    if (dot == std::string::npos || !AllDigits(name.substr(0, dot)) || dot > 10 ||
        !SameLetters(name.substr(dot + 1), extension)) {
      continue;
    }
    const int64_t number = std::stoll(name.substr(0, dot));
    if (replacement) {
      pending.push_back(name);
      continue;
    }
    YearFolder::FamilyFile& f = files[number];
    f.fileNumber = static_cast<int32_t>(number);
    f.path = platform::JoinPath(folder.path, e.name);
  }
  for (const std::string& name : pending) {
    const int64_t number = std::stoll(name.substr(0, name.find('.')));
    auto it = files.find(number);
    if (it != files.end()) {
      it->second.pendingReplacement = true;
    } else {
      folder.strayReplacements.push_back(platform::JoinPath(folder.path, name));
    }
  }
  // The .new and .tmp files of one family file reduce to the same name and would be listed twice.
  // Sorting comes first because unique drops only neighbouring duplicates.
  std::sort(folder.strayReplacements.begin(), folder.strayReplacements.end());
  folder.strayReplacements.erase(
      std::unique(folder.strayReplacements.begin(), folder.strayReplacements.end()),
      folder.strayReplacements.end());
  // The map is ordered by number, which gives the order by file number that the header promises.
  for (auto& [number, file] : files) folder.familyFiles.push_back(std::move(file));
  return folder;
}

std::string ClientDatabasePath(const std::string& root, int taxType) {
  const TaxTypeFolder t = TaxTypeFolderOf(root, taxType);
  return platform::JoinPath(t.path, "KV" + std::to_string(t.folderNumber) + "DB");
}

std::string ChangeLogPath(const std::string& databasePath) { return databasePath + ".lck"; }

std::string PendingCheckPath(const std::string& root) {
  return platform::JoinPath(TaxTypeFolderOf(root, 1).path, "kv1db.pnd");
}

std::string ClientLockPath(const std::string& root, int taxType) {
  const TaxTypeFolder t = TaxTypeFolderOf(root, taxType);
  return platform::JoinPath(t.path, "KV" + std::to_string(t.folderNumber) + "#lock");
}

int TaxTypeOfFileName(const std::string& path, int* yearDigits) {
  const std::string name = platform::BaseName(path);
  const size_t dot = name.rfind('.');
  // Exactly three characters must follow the last dot: in "123.P24" the dot is at 3 and the size
  // is 7.
  if (dot == std::string::npos || name.size() != dot + 4) return 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[dot + 1])));
  const std::string digits = name.substr(dot + 2);
  if (!AllDigits(digits)) return 0;
  for (int taxType = 1; taxType <= 4; ++taxType) {
    if (kLetters[taxType - 1] == letter) {
      if (yearDigits != nullptr) *yearDigits = std::stoi(digits);
      return taxType;
    }
  }
  return 0;
}

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool FileExists(const std::string& path) {
  platform::FileInfo info;
  return platform::GetEnv()->GetFileInfo(path, &info).ok() && !info.is_dir;
}

}  // namespace kvw::tool
