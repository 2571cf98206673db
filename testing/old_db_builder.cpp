/*
 * Lays out old-format records as byte vectors and inserts them into record manager files. The
 * record functions fill zeroed vectors at fixed offsets and append any keywords. The Add functions
 * for years, pages and paragraphs then write the search key over bytes 0 to 3, while a client
 * record brings its own number there. They all go through Insert, which gets its handle from Open;
 * Open creates the file if needed and caches the handle by path until Close.
 */
#include "testing/old_db_builder.h"

#include <cstring>

#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "recmgr/service_function.h"
#include "testing/recmgr_double/recmgr_double.h"

namespace kvw::testing {
namespace {

using dbsetup::OldFile;

// Longer text is cut at width; shorter text leaves the rest of the field as it was. The record
// must already reach that far, since nothing here grows it.
void Put(std::vector<uint8_t>& r, size_t at, std::string_view text, size_t width) {
  std::memcpy(r.data() + at, text.data(), std::min(text.size(), width));
}
void Put32(std::vector<uint8_t>& r, size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); }
void Put16(std::vector<uint8_t>& r, size_t at, uint16_t v) { std::memcpy(r.data() + at, &v, 2); }

// Record length (the shortest record each file takes) and keys of each file.
std::vector<uint8_t> CreateBufferOf(OldFile file) {
  switch (file) {
    // Key positions count from 1, so 69 and 73 are the links at offsets 68 and 72, and 76 is where
    // the second link ends. The order of the entries gives the key numbers.
    case OldFile::kClient:
      // Short enough for a cut client record, long enough for both links.
      return MakeCreateBuffer(76, {{1, 4, 4}, {9, 30, 3}, {69, 4, 15}, {73, 4, 15}}, 1);
    // The second key covers offsets 4 to 7, the paragraph's type and instance, so a record needs
    // at least 8 bytes.
    case OldFile::kParagraph:
    case OldFile::kYearParagraph:
      return MakeCreateBuffer(8, {{1, 4, 5}, {5, 4, 7}}, 1);
    default:
      return MakeCreateBuffer(4, {{1, 4, 4}}, 1);
  }
}

}  // namespace

std::vector<uint8_t> OldKeywordArea(const OldKeywords& keywords) {
  std::vector<uint8_t> out;
  // Keyword 300 with the text "AB" becomes 2C 01 41 42 00, low byte first.
  for (const auto& [keyword, text] : keywords) {
    out.push_back(static_cast<uint8_t>(keyword));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(keyword) >> 8));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> OldClient::Bytes() const {
  std::vector<uint8_t> r(dbsetup::kOldClientFixed, 0);
  Put32(r, 0, static_cast<uint32_t>(number));
  Put(r, 4, acct, 4);
  // A non-empty entity takes the whole 60 bytes at 8, and surname and given are then ignored.
  if (!entity.empty()) {
    Put(r, 8, entity, 60);
  } else {
    Put(r, 8, surname, 30);
    Put(r, 38, given, 30);
  }
  Put32(r, 68, static_cast<uint32_t>(spouseLink));
  Put32(r, 72, static_cast<uint32_t>(dependantLink));
  Put32(r, 76, static_cast<uint32_t>(createTime));
  Put16(r, 80, aux16);
  Put(r, 82, sin, 11);
  Put(r, 94, birth, 10);
  Put(r, 104, code701, 2);
  Put32(r, 112, clientStatus);
  Put16(r, 134, inactivity);
  const std::vector<uint8_t> area = OldKeywordArea(keywords);
  r.insert(r.end(), area.begin(), area.end());
  return r;
}

std::vector<uint8_t> OldYearRecord(bool hasData, const OldKeywords& keywords) {
  // The key at 0 stays zero here; AddYear fills it in.
  std::vector<uint8_t> r(dbsetup::kOldYearFixed, 0);
  Put32(r, 10, 1);
  Put32(r, 14, hasData ? 1 : 0);
  const std::vector<uint8_t> area = OldKeywordArea(keywords);
  r.insert(r.end(), area.begin(), area.end());
  return r;
}

std::vector<uint8_t> OldPrintPage(bool more, size_t length, uint8_t fill) {
  std::vector<uint8_t> r(length, fill);
  if (length > dbsetup::kOldPageChainAt) r[dbsetup::kOldPageChainAt] = more ? 1 : 0;
  return r;
}

std::vector<uint8_t> OldParagraph(uint16_t type, uint16_t instance, std::string_view text) {
  std::vector<uint8_t> r(dbsetup::kOldParagraphFixed + text.size(), 0);
  Put16(r, 4, type);
  Put16(r, 6, instance);
  // The title is the first line of the text, cut to 59 characters: "Note\r\nBody" gives "Note".
  // Without a line break the search returns npos and the limit of 59 applies.
  Put(r, 22, text.substr(0, std::min<size_t>(text.find_first_of("\r\n"), 59)), 59);
  Put16(r, 102, static_cast<uint16_t>(text.size()));
  Put(r, 104, text, text.size());
  return r;
}

OldDbBuilder::OldDbBuilder(std::string root, int taxType)
    : root_(std::move(root)), taxType_(taxType) {}

OldDbBuilder::~OldDbBuilder() { Close(); }

// Pointers obtained from Open end here. A later Add opens the file again and keeps its records.
void OldDbBuilder::Close() { open_.clear(); }

CBtrvEx* OldDbBuilder::Open(OldFile file, int year, int* status) {
  const std::string path = Path(file, year);
  auto it = open_.find(path);
  if (it != open_.end()) {
    *status = 0;
    return it->second.get();
  }
  std::vector<uint8_t> create = CreateBufferOf(file);
  uint8_t block[recmgr::kPosBlockSize] = {};
  block[recmgr::kPosBlockFormat] = recmgr::kFormatRecordManager;
  char key[256] = {};
  // Copying at most 255 bytes leaves the last one zero, so the path stays terminated.
  std::memcpy(key, path.data(), std::min<size_t>(path.size(), 255));
  uint16_t length = static_cast<uint16_t>(create.size());
  // An existing file is kept (59).
  *status = BtrvEx(recmgr::kOpCreate, block, create.data(), &length, key, -1, nullptr);
  if (*status != 0 && *status != 59) return nullptr;
  auto handle = std::make_unique<CBtrvEx>();
  *status = handle->Init(path.c_str(), -4, nullptr);
  if (*status != 0) return nullptr;
  // Cached only once Init has succeeded, so after a failure the next call tries again.
  return (open_[path] = std::move(handle)).get();
}

int OldDbBuilder::Touch(OldFile file, int year) {
  int status = 0;
  Open(file, year, &status);
  return status;
}

int OldDbBuilder::Insert(OldFile file, int year, std::vector<uint8_t>& record, int32_t key) {
  int status = 0;
  CBtrvEx* f = Open(file, year, &status);
  if (f == nullptr) return status;
  f->SetAllowWriteSecurityRec(true);
  return f->Insert(record.data(), static_cast<unsigned>(record.size()), key);
}

int OldDbBuilder::AddClientBytes(const std::vector<uint8_t>& record) {
  std::vector<uint8_t> r = record;
  int32_t key = 0;
  // A record shorter than 4 bytes is passed on unpadded, with key 0.
  if (r.size() >= 4) std::memcpy(&key, r.data(), 4);
  return Insert(OldFile::kClient, 0, r, key);
}

int OldDbBuilder::AddYear(int year, int planPrime, int32_t client, std::vector<uint8_t> record) {
  // Plan 3 and client 1234 give 30,001,234. The client number must stay below 10,000,000 or it
  // runs into the plan digit.
  const int32_t key = planPrime * dbsetup::kOldPlanKeyStep + client;
  if (record.size() < 4) record.resize(4);
  Put32(record, 0, static_cast<uint32_t>(key));
  return Insert(OldFile::kYear, year, record, key);
}

int OldDbBuilder::AddPage(int year, int planPrime, int page, int32_t client,
                          std::vector<uint8_t> record) {
  // Page 2 of plan 3 for client 1234 gives 230,001,234.
  const int32_t key =
      page * dbsetup::kOldPageKeyStep + planPrime * dbsetup::kOldPlanKeyStep + client;
  if (record.size() < 4) record.resize(4);
  Put32(record, 0, static_cast<uint32_t>(key));
  return Insert(OldFile::kPrint, year, record, key);
}

int OldDbBuilder::AddParagraph(int32_t client, std::vector<uint8_t> paragraph) {
  // Padding to 8 bytes meets the file's shortest record and keeps both keys inside it.
  if (paragraph.size() < 8) paragraph.resize(8);
  Put32(paragraph, 0, static_cast<uint32_t>(client));
  return Insert(OldFile::kParagraph, 0, paragraph, client);
}

int OldDbBuilder::AddYearParagraph(int year, int planPrime, int32_t client,
                                   std::vector<uint8_t> paragraph) {
  const int32_t key = planPrime * dbsetup::kOldPlanKeyStep + client;
  if (paragraph.size() < 8) paragraph.resize(8);
  Put32(paragraph, 0, static_cast<uint32_t>(key));
  return Insert(OldFile::kYearParagraph, year, paragraph, key);
}

}  // namespace kvw::testing
