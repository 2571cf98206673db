// A family file as kvw reads it: the whole file taken in one read under the
// exclusive open the library uses (so a file another process holds is waited
// for and then reported busy, and never held for long), then checked and
// decoded from memory, section by section, with the library's own unpacking
// and record parsers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "family/kv_file_format.h"
#include "foundation/record_pack.h"
#include "tools/kvw/kvw_tool.h"

namespace kvw::tool {

// Reads the whole file. 0, FILE_ERR_OPEN (held by another process through
// every attempt, or cannot be opened) or FILE_ERR_READ.
int ReadFamilyFile(const std::string& path, std::vector<uint8_t>* bytes);

struct SectionId {
  int64_t section = 0;
  int member = 0;  // 0 for family-level sections
  int plan = 0;
  int type = 0;  // record type; 0 for family-level sections
  std::string name;
  bool memberSection = false;  // in the member range and of a defined record type
};
SectionId IdentifySection(int64_t section);
// "section 1013 (member 1, yearly)" and the like.
std::string Describe(const SectionId& id);

// The parsed family record (section 5).
struct FamilyMember {
  int memberNumber = 0;  // as stored
  int32_t clientId = 0;
  int32_t fileId = 0;
  unsigned clientType = 0;
  uint32_t sumRecSeqNum = 0;
  std::string name;  // as the member layer forms it
  std::string acct;
  int32_t sin = 0;
  int32_t keyDate = 0;
};
struct FamilyRecord {
  bool loaded = false;  // the record parsed and at least one member loaded
  int year = 0;
  int flag = 0;
  int count = 0;  // member count the record declares
  std::vector<FamilyMember> members;  // as stored, in record order
  unsigned loadedMembers = 0;         // what the family layer accepted of them
};

// One section, decoded.
struct Section {
  kvfile::DirEntry entry;
  SectionId id;
  bool inFile = false;          // its data lies inside the file
  bool packed = false;          // a packed record buffer (everything but sections 4, 6, 14)
  RecBuffHdr_t header{};        // the record header as stored (packed sections)
  uint32_t dataLength = 0;      // from that header
  bool scrambled = false;
  bool unchecked = false;       // scrambled, and no key to descramble it with
  std::vector<uint8_t> plain;   // header + payload after unpacking; the expanded audit stream
  int code = 0;                 // unpacking code (0 sound)
  std::vector<std::string> problems;
  std::vector<std::string> notes;

  const uint8_t* Payload() const { return plain.size() > kRecHeaderSize ? plain.data() + 18 : nullptr; }
  size_t PayloadLength() const { return plain.size() > kRecHeaderSize ? plain.size() - 18 : 0; }
  bool Sound() const { return problems.empty(); }
};

struct FamilyFileImage {
  std::string path;
  std::vector<uint8_t> bytes;
  kvfile::FileHeader header;
  bool headerSound = false;  // signature and a directory that fits
  int count = 0;
  std::vector<Section> sections;  // used entries, in directory order
  FamilyRecord family;
  std::vector<std::string> problems;  // about the file as a whole
  std::vector<std::string> notes;
};

// Checks and decodes an image read by ReadFamilyFile. With `payloads` false
// the unpacked bytes are dropped once checked (verify keeps no more than one
// section in memory).
void DecodeFamilyFile(const std::string& path, std::vector<uint8_t> bytes, bool payloads,
                      FamilyFileImage* image);

// A family file header's fields as JSON: signature, yearDigits, changeCounter,
// changed, modified, tag.
Json FamilyHeaderJson(const kvfile::FileHeader& header);

// What an unpacking code (or the 9 of a record header that cannot be
// unpacked) means, for people: "the payload does not match its CRC (code 10)".
std::string UnpackProblem(int code);

// Record-specific checks and views shared by verify and dump.
// Keyword areas: the fixed part's size for the record type, or 0 when it has none.
size_t KeywordAreaStart(int recordType);
struct KeywordValue {
  int16_t keyword = 0;
  std::string value;
};
std::vector<KeywordValue> Keywords(std::span<const uint8_t> payload, int recordType);

}  // namespace kvw::tool
