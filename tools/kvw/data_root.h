// Where the files of a data root lie: one folder per tax type (T1, T2, T3,
// T5013) with the client database, its change log, the client lock file and
// the pending-write check file; below it one folder per tax year with the
// family files and the year's summary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvw::tool {

struct TaxTypeFolder {
  int taxType = 0;       // 1..4
  int folderNumber = 0;  // 1, 2, 3 or 5013
  char letter = 0;       // P, C, T or S
  std::string path;
};

// The tax-type folders present under the root, in tax-type order.
std::vector<TaxTypeFolder> TaxTypeFolders(const std::string& root);
// The folder of a tax type (present or not); taxType must be 1..4.
TaxTypeFolder TaxTypeFolderOf(const std::string& root, int taxType);

// Year folders: four-digit names below a tax-type folder, ascending.
std::vector<int> YearFolders(const std::string& taxTypeFolder);

// What one year folder holds that kvw looks at.
struct YearFolder {
  int year = 0;
  std::string path;
  struct FamilyFile {
    int32_t fileNumber = 0;
    std::string path;
    bool pendingReplacement = false;  // "<path>.new" lies beside it
  };
  std::vector<FamilyFile> familyFiles;  // by file number
  // Replacement files whose family file is gone.
  std::vector<std::string> strayReplacements;
  bool hasSummaryFile = false;
};
// Lists a year folder once (family files "<number>.<letter><yy>", the summary file).
YearFolder ReadYearFolder(const TaxTypeFolder& type, int year);

std::string ClientDatabasePath(const std::string& root, int taxType);  // T<n>/KV<n>DB
std::string ChangeLogPath(const std::string& databasePath);           // <db>.lck
std::string PendingCheckPath(const std::string& root);                 // T1/kv1db.pnd
std::string ClientLockPath(const std::string& root, int taxType);      // T<n>/KV<n>#lock

// The tax type a family or summary file's name tells by its extension's
// letter (P, C, T, S), and its two year digits; 0 when the name tells none.
int TaxTypeOfFileName(const std::string& path, int* yearDigits);

bool FileExists(const std::string& path);
// Whether the text is one or more decimal digits and nothing else.
bool AllDigits(const std::string& text);

}  // namespace kvw::tool
