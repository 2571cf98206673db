/*
 * Turns a client database file into a list of used slots and an index by client number, and single
 * records into names, years and JSON. LoadClientDatabase must run first; it sets present,
 * engineFormat and readable in that order and returns at the first check that fails, so slots and
 * byClient are filled only when readable is true. Record and Find then reach the records through
 * the image by slot number.
 */
#include "tools/kvw/client_database.h"

#include <cstring>

#include "tools/kvw/data_root.h"

namespace kvw::tool {

KvDbRec_t ClientDatabase::Record(uint32_t slot) const {
  KvDbRec_t rec;
  std::memcpy(&rec, image.Slot(slot), sizeof rec);
  return rec;
}

const uint8_t* ClientDatabase::Find(int32_t clientId) const {
  auto it = byClient.find(clientId);
  return it == byClient.end() ? nullptr : image.Slot(it->second);
}

void LoadClientDatabase(const std::string& root, int taxType, ClientDatabase* db) {
  db->path = ClientDatabasePath(root, taxType);
  db->present = FileExists(db->path);
  if (!db->present) return;
  if (!ReadEngineFile(db->path, &db->image)) return;
  const std::vector<uint8_t>& b = db->image.bytes;
  // Eight bytes are the seven letters and the literal's closing zero; the size test keeps the
  // comparison inside a shorter file.
  db->engineFormat = b.size() >= 8 && std::memcmp(b.data(), "FTKVLYN", 8) == 0;
  if (!db->engineFormat) return;
  if (!CheckEngineHeader(&db->image)) return;
  if (db->image.RecordLength() != kvw::kKvDbRecordLength) {
    db->image.problems.push_back(
        Format("its records are %d bytes long, not the client record's 90",
               db->image.RecordLength()));
    return;
  }
  db->readable = true;
  db->slots.reserve(db->image.slots);
  for (uint32_t n = 1; n < db->image.slots; ++n) {
    if (!db->image.Holds(n)) continue;
    db->slots.push_back(n);
    int32_t id = 0;
    std::memcpy(&id, db->image.Slot(n), sizeof id);
    // emplace leaves an existing entry alone, so a repeated client number keeps its lowest slot
    // here while slots lists them all.
    db->byClient.emplace(id, n);
  }
}

std::string ClientName(const KvDbRec_t& rec, int taxType) {
  if (taxType == 1) {
    std::string surname = FieldText(rec.name.person.surname, sizeof rec.name.person.surname);
    std::string given = FieldText(rec.name.person.givenName, sizeof rec.name.person.givenName);
    return given.empty() ? surname : surname + ", " + given;
  }
  return FieldText(rec.name.entityName, sizeof rec.name.entityName);
}

std::vector<int> ActiveYears(const KvDbRec_t& rec) {
  std::vector<int> years;
  CKvDbRec r(&rec);
  // The low six bits are an offset from the base year: with 5 in them, the years from base + 5 to
  // base + 20 are tested.
  const int first = kvw::kActiveYearBase + (rec.yearInfo & 63);
  for (int y = first; y < first + 16; ++y) {
    if (r.IsActive(y)) years.push_back(y);
  }
  return years;
}

Json ClientRecordJson(const KvDbRec_t& rec, int taxType) {
  Json j{{"clientId", Value(rec.clientId)},
         {"fileId", Value(rec.fileId)},
         {"clientType", (rec.yearInfo >> 12) & 7},
         {"name", Printable(ClientName(rec, taxType))},
         {"acct", Printable(FieldText(rec.acct, sizeof rec.acct))},
         {"sin", Value(rec.sin)},
         {"keyDate", Value(rec.keyDate)},
         {"sumRecSeqNum", Value(rec.sumRecSeqNum)},
         {"createTime", Value(rec.createTime)},
         {"restricted", (rec.statusFlags & kvw::kKvDbRestricted) != 0},
         {"activeYears", ActiveYears(rec)},
         {"extraText", Printable(FieldText(rec.extraText, sizeof rec.extraText))}};
  return j;
}

}  // namespace kvw::tool
