// The client master database of a tax type as kvw reads it: the engine file
// read whole (engine_image.h), its 90-byte client records found by client
// number.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "tools/kvw/engine_image.h"

namespace kvw::tool {

struct ClientDatabase {
  std::string path;
  bool present = false;
  bool engineFormat = false;  // a file of the library's own engine
  bool readable = false;      // header sound and of the client record's length
  EngineImage image;
  std::vector<uint32_t> slots;                   // slots holding a record, ascending
  std::unordered_map<int32_t, uint32_t> byClient;  // client number -> slot (the first one)

  KvDbRec_t Record(uint32_t slot) const;
  const uint8_t* Find(int32_t clientId) const;
};

// Reads the database of the tax type under the root. Problems and notes go to
// the database's image.
void LoadClientDatabase(const std::string& root, int taxType, ClientDatabase* db);

// A client record as JSON, and the name as the tax type forms it.
Json ClientRecordJson(const KvDbRec_t& rec, int taxType);
std::string ClientName(const KvDbRec_t& rec, int taxType);
// The years the record marks active (its 16-year window).
std::vector<int> ActiveYears(const KvDbRec_t& rec);

}  // namespace kvw::tool
