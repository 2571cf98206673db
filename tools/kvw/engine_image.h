// An engine data file and its change log as kvw reads them: opened shared, as
// the engine opens them, read whole and never written (the engine's own open
// would create a missing change log and upgrade an old one). A writer that
// changes the file meanwhile appends to the change log; a read during which
// the log grew is taken again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/change_log.h"
#include "engine/file_spec.h"
#include "tools/kvw/kvw_tool.h"

namespace kvw::tool {

struct EngineImage {
  std::string path;
  std::vector<uint8_t> bytes;
  FastTrieveFileSpec spec{};
  bool headerSound = false;
  uint32_t slots = 0;  // whole slots after the header (slot 0 included)
  std::vector<std::string> problems;
  std::vector<std::string> notes;

  int RecordLength() const { return spec.recordLength; }
  const uint8_t* Slot(uint32_t n) const {
    return bytes.data() + kvw::engine::kHeaderLength + size_t{n} * size_t(spec.recordLength);
  }
  // The sequence number stored in a slot (its sequence key's value).
  uint32_t SequenceOf(const uint8_t* record) const;
  // Whether slot n holds a record: its sequence field names n.
  bool Holds(uint32_t n) const { return n >= 1 && n < slots && SequenceOf(Slot(n)) == n; }
};

struct ChangeLogImage {
  std::string path;
  bool present = false;
  uint64_t size = 0;
  ChangeLogHeader header{};
  std::vector<uint8_t> entries;  // the bytes after the header
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// Reads the data file (and, to see whether a writer was busy, its change log).
// False when the file cannot be opened or read; image->problems says why.
bool ReadEngineFile(const std::string& path, EngineImage* image);
// Checks the header: false (with problems) when it is not an engine file that
// can be read.
bool CheckEngineHeader(EngineImage* image);
ChangeLogImage ReadChangeLog(const std::string& path);

// A key's value in a record: binary keys as their number, text keys as their
// collated bytes, as the engine orders them.
std::string KeyValue(const FastTrieveFileSpec& spec, int key, const uint8_t* record);
// The same for people: the number, or the text as stored.
std::string KeyValueText(const FastTrieveFileSpec& spec, int key, const uint8_t* record);

}  // namespace kvw::tool
