// Builds the old per-year databases that the conversion run reads, on the
// external record manager (the tests' stand-in): for a tax type, the client
// database and the paragraph database of all years, and per year the year
// database, the print database and the year paragraph database, with the
// keys the run searches by and records in their old layouts.
//
// Keys: the client database by client number (key 0), spouse link (key 2,
// offset 68) and dependant link (key 3, offset 72), both leaving out zero
// links; the year and print databases by the 4-byte number at 0 (plan h' x
// 10,000,000 + client number, pages + i x 100,000,000); the paragraph files by
// the 4-byte number at 0, duplicates allowed, a paragraph's type and instance
// following it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbsetup/old_records.h"

class CBtrvEx;

namespace kvw::testing {

using OldKeywords = std::vector<std::pair<int16_t, std::string>>;

// An old client record in the permanent record's layout, field by field.
struct OldClient {
  int32_t number = 0;
  std::string acct = "A1  ";
  std::string surname, given;  // tax types 1 and 3: 30 characters each, at 8 and 38
  std::string entity;          // tax types 2 and 4: 60 characters at 8
  int32_t spouseLink = 0;      // tax types 1 and 3; 2 and 4: the entity's date
  int32_t dependantLink = 0;
  int32_t createTime = 0;
  uint16_t aux16 = 1;
  std::string sin;      // 11 characters at 82 as stored ("123-456-789", or nine digits "RC")
  std::string birth;    // "dd-mm-yyyy" at 94
  std::string code701;  // two characters at 104
  uint32_t clientStatus = 0;
  uint16_t inactivity = 0;
  OldKeywords keywords;

  std::vector<uint8_t> Bytes() const;
};

// A keyword area: each entry a 16-bit keyword, the text and a NUL.
std::vector<uint8_t> OldKeywordArea(const OldKeywords& keywords);
// A yearly record: the key at 0, a save level at 10, a non-zero word at 14
// when it holds data, then the keywords.
std::vector<uint8_t> OldYearRecord(bool hasData, const OldKeywords& keywords);
// A print page of `length` bytes (at least 99 when the chain byte is to be
// set) whose chain byte at 98 says whether another page follows.
std::vector<uint8_t> OldPrintPage(bool more, size_t length = 160, uint8_t fill = 'p');
// One paragraph: its type and instance at 4 and 6, title, text, two zeros.
std::vector<uint8_t> OldParagraph(uint16_t type, uint16_t instance, std::string_view text);

// Writes the files. Each is created on first use and held open exclusively
// until Close, so the stand-in writes it once. Every Add returns the record
// manager's status.
class OldDbBuilder {
 public:
  OldDbBuilder(std::string root, int taxType);
  ~OldDbBuilder();
  OldDbBuilder(const OldDbBuilder&) = delete;
  OldDbBuilder& operator=(const OldDbBuilder&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(dbsetup::OldFile file, int year = 0) const {
    return dbsetup::OldFilePath(root_, taxType_, file, year);
  }

  int AddClient(const OldClient& client) { return AddClientBytes(client.Bytes()); }
  // A client record as it stands (the client number at 0).
  int AddClientBytes(const std::vector<uint8_t>& record);
  // The member's record of plan h' (0-9) in the year's database: the key goes to 0.
  int AddYear(int year, int planPrime, int32_t client, std::vector<uint8_t> record);
  // Page i (0-9) of plan h' in the year's print database.
  int AddPage(int year, int planPrime, int page, int32_t client, std::vector<uint8_t> record);
  // A paragraph of the client in the paragraph database, or of plan h' in
  // the year paragraph database.
  int AddParagraph(int32_t client, std::vector<uint8_t> paragraph);
  int AddYearParagraph(int year, int planPrime, int32_t client, std::vector<uint8_t> paragraph);
  // Creates the file when it is not there yet (an empty database).
  int Touch(dbsetup::OldFile file, int year = 0);

  // Closes every file: their records are in them from now on.
  void Close();

 private:
  CBtrvEx* Open(dbsetup::OldFile file, int year, int* status);
  int Insert(dbsetup::OldFile file, int year, std::vector<uint8_t>& record, int32_t key);

  std::string root_;
  int taxType_;
  std::map<std::string, std::unique_ptr<CBtrvEx>> open_;
};

}  // namespace kvw::testing
