/*
 * Builds the create buffers of the two database kinds and creates empty files from them. A buffer
 * holds a 16-byte header, one 16-byte entry per key and, for the client master, a collating table.
 * Each is built once and shared as a constant; CreateDatabaseFile copies it, marks the wanted
 * engine in the position block and hands both to BtrvEx with the path in the key buffer.
 */
#include "recmgr/create_file.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "clientdb/kvdb_rec.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/service_function.h"

namespace kvw::recmgr {
namespace {

struct KeyLayout {
  uint16_t position;  // 1-based
  uint16_t length;
  uint16_t flags;
};

constexpr uint8_t kCollateMarker = 0xAC;
constexpr char kCollateName[8] = {'N', 'O', 'R', 'D', 'A', ' ', ' ', '\0'};

// Starts with every byte standing for itself, then folds lower case and the listed ranges to
// capitals. Bytes 101 ('e') and 130 both become 'E', while 230 is in no range and stays 230. The
// table is part of the create buffer, so a change gives new files another sort order than existing
// ones.
constexpr std::array<uint8_t, 256> MakeNorda() {
  std::array<uint8_t, 256> t{};
  // The counter is an int because an 8-bit one would never reach 256.
  for (int v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(v);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 'A');
  struct Fold {
    int from, to;  // an inclusive range of byte values
    char letter;
  };
  // One line per letter, as the table is listed.
  // clang-format off
  constexpr Fold folds[] = {
      {128, 128, 'C'}, {135, 135, 'C'}, {199, 199, 'C'}, {231, 231, 'C'},
      {129, 129, 'U'}, {150, 151, 'U'}, {154, 154, 'U'}, {163, 163, 'U'}, {217, 220, 'U'}, {249, 252, 'U'},
      {130, 130, 'E'}, {136, 138, 'E'}, {144, 144, 'E'}, {200, 203, 'E'}, {232, 235, 'E'},
      {131, 134, 'A'}, {142, 143, 'A'}, {160, 160, 'A'}, {192, 196, 'A'}, {224, 229, 'A'},
      {139, 141, 'I'}, {161, 161, 'I'}, {204, 207, 'I'}, {236, 239, 'I'},
      {147, 149, 'O'}, {153, 153, 'O'}, {162, 162, 'O'}, {210, 214, 'O'}, {240, 240, 'O'}, {242, 246, 'O'},
      {152, 152, 'Y'}, {221, 221, 'Y'}, {253, 253, 'Y'}, {255, 255, 'Y'},
      {164, 165, 'N'}, {241, 241, 'N'},
  };
  // clang-format on
  for (const Fold& f : folds) {
    for (int v = f.from; v <= f.to; ++v) t[v] = static_cast<uint8_t>(f.letter);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kNorda = MakeNorda();

// Stores the low byte first on every platform: 300 (0x012C) becomes 2C 01.
void Put16(CreateBuffer& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Bytes not set here stay zero. Nine keys fill bytes 16 to 159, so the table part then takes 160
// to 424: the marker, 8 bytes of name and 256 of table.
CreateBuffer Build(uint16_t recordLength, std::initializer_list<KeyLayout> keys,
                   uint16_t sequenceKey, bool norda) {
  CreateBuffer b{};
  Put16(b, 0, recordLength);
  Put16(b, 2, static_cast<uint16_t>(kKvDbPageSize));
  Put16(b, 4, static_cast<uint16_t>(keys.size()));
  Put16(b, 8, sequenceKey);
  size_t at = 16;
  for (const KeyLayout& k : keys) {
    Put16(b, at, k.position);
    Put16(b, at + 2, k.length);
    Put16(b, at + 4, k.flags);
    at += 16;
  }
  if (norda) {
    b[at] = kCollateMarker;
    std::memcpy(&b[at + 1], kCollateName, sizeof kCollateName);
    std::memcpy(&b[at + 9], kNorda.data(), kNorda.size());
  }
  return b;
}

CreateBuffer BuildClientMaster() {
  // The keys are listed by hand below, so a tenth one would otherwise be left out unnoticed.
  static_assert(kKvDbKeys.size() == 9);
  auto key = [](int k) {
    return KeyLayout{static_cast<uint16_t>(kKvDbKeys[k].position),
                     static_cast<uint16_t>(kKvDbKeys[k].length),
                     static_cast<uint16_t>(kKvDbKeys[k].flags)};
  };
  // The summary sequence number (key 9, 1-based) is the engine's slot.
  return Build(kKvDbRecordLength,
               {key(0), key(1), key(2), key(3), key(4), key(5), key(6), key(7), key(8)}, 9, true);
}

}  // namespace

const std::array<uint8_t, 256>& NordaTable() { return kNorda; }

const CreateBuffer& ClientMasterCreateBuffer() {
  static const CreateBuffer buffer = BuildClientMaster();
  return buffer;
}

const CreateBuffer& EFileCreateBuffer() {
  // The keys cover bytes 0-3, 4-7 and 10-13 of the record, and the first holds the sequence
  // number.
  static const CreateBuffer buffer = Build(32, {{1, 4, 4}, {5, 4, 7}, {11, 4, 15}}, 1, false);
  return buffer;
}

// Returns -1 for arguments it refuses itself, otherwise the status of BtrvEx.
int CreateDatabaseFile(const char* path, int kind, int format, int keep) {
  if (kind != kKindClientMaster && kind != kKindEFile) return -1;
  if (format != kFormatRecordManager && format != kFormatEngine) return -1;
  if (path == nullptr || path[0] == '\0') return -1;
  // The key buffer carries the path; the record manager reads up to 255 bytes.
  char key[256] = {};
  const size_t n = std::string_view(path).size();
  // At most 255 characters pass, so the last byte of the zeroed key still ends the path.
  if (n >= sizeof key) return -1;
  std::memcpy(key, path, n);
  // A copy, because BtrvEx takes a writable pointer and the shared buffer must not change.
  CreateBuffer buffer =
      kind == kKindClientMaster ? ClientMasterCreateBuffer() : EFileCreateBuffer();
  uint8_t positionBlock[kPosBlockSize] = {};
  positionBlock[kPosBlockFormat] = static_cast<uint8_t>(format);
  uint16_t length = static_cast<uint16_t>(buffer.size());
  // Key number -1 makes the create fail when the file exists; 0 replaces it.
  return BtrvEx(kOpCreate, positionBlock, buffer.data(), &length, key,
                static_cast<int16_t>(keep != 0 ? -1 : 0), nullptr);
}

}  // namespace kvw::recmgr
