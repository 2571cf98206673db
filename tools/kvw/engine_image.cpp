/*
 * Loads a keyed data file and its change log into memory and records what is wrong with them as
 * text. ReadEngineFile fills the bytes, then CheckEngineHeader copies the header into spec and
 * works out the slot count; slot access, SequenceOf and the key functions rely on that check
 * having succeeded. Wrong data is reported in problems, lesser oddities in notes. ReadChangeLog
 * works on its own and keeps the raw entry bytes beside its findings.
 */
#include "tools/kvw/engine_image.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/env.h"

namespace kvw::tool {

namespace {

namespace en = kvw::engine;

constexpr int kReadAttempts = 3;
constexpr size_t kLogHeaderSize = sizeof(ChangeLogHeader);

// A file that is missing or cannot be queried counts as size 0, so a log that is absent both
// before and after a read compares as unchanged.
uint64_t SizeOf(const std::string& path) {
  platform::FileInfo info;
  return platform::GetEnv()->GetFileInfo(path, &info).ok() ? info.size : 0;
}

// Takes at most four bytes, so a longer key yields the number in its first four. Bytes 02 01 with
// width 2 give 0x0102, which is 258.
uint32_t LittleEndian(const uint8_t* p, int width) {
  uint32_t v = 0;
  for (int i = 0; i < std::min(width, 4); ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

uint32_t EngineImage::SequenceOf(const uint8_t* record) const {
  // The header counts keys and field positions from 1, hence the subtractions here and below. The
  // index is in range only once CheckEngineHeader has accepted the sequence key.
  const FastTrieveKeySpec& key = spec.keys[spec.sequenceKey - 1];
  // Zero makes Holds answer no, because it accepts slot numbers from 1 up.
  if (key.position <= 0 || key.length <= 0) return 0;
  return LittleEndian(record + key.position - 1, key.length);
}

bool ReadEngineFile(const std::string& path, EngineImage* image) {
  image->path = path;
  const std::string log = path + ".lck";
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // The log size must be taken before the data is read: a writer's append during the read then
    // shows as a difference afterwards and costs one attempt.
    const uint64_t logBefore = SizeOf(log);
    std::string problem;
    if (!ReadShared(path, &image->bytes, &problem)) {
      image->problems.push_back(problem);
      return false;
    }
    if (SizeOf(log) == logBefore) return true;
  }
  // When all three attempts were disturbed, the last bytes read are kept and the call still
  // succeeds, so the image may mix older and newer slots.
  image->notes.push_back("another process kept changing the file while it was read");
  return true;
}

bool CheckEngineHeader(EngineImage* image) {
  const std::vector<uint8_t>& b = image->bytes;
  if (b.size() < sizeof(FastTrieveFileSpec)) {
    image->problems.push_back(
        Format("the file holds %zu bytes, fewer than the 1,892-byte header", b.size()));
    return false;
  }
  std::memcpy(&image->spec, b.data(), sizeof image->spec);
  const FastTrieveFileSpec& spec = image->spec;
  if (std::memcmp(spec.signature, en::kDataSignature, sizeof spec.signature) != 0) {
    image->problems.push_back("the header does not start with the signature \"FTKVLYN\"");
    return false;
  }
  if (spec.headerLength != en::kHeaderLength) {
    image->problems.push_back(Format("the header length is %d, not 1892", spec.headerLength));
    return false;
  }
  // The slot arithmetic below divides by this length, so zero must be refused here.
  if (spec.recordLength <= 0) {
    image->problems.push_back(Format("the record length is %d", spec.recordLength));
    return false;
  }
  if (spec.numberOfKeys < 1 || spec.numberOfKeys > en::kMaxKeys) {
    image->problems.push_back(Format("the header names %d keys", spec.numberOfKeys));
    return false;
  }
  if (spec.sequenceKey < 1 || spec.sequenceKey > spec.numberOfKeys) {
    image->problems.push_back(Format("the sequence key %d is not one of the %d keys",
                                     spec.sequenceKey, spec.numberOfKeys));
    return false;
  }
  for (int k = 0; k < spec.numberOfKeys; ++k) {
    const FastTrieveKeySpec& key = spec.keys[k];
    // Position 5 with length 4 covers bytes 4 to 7 and just fits an 8-byte record. The loop index
    // k counts from 0, while spec.sequenceKey counts from 1.
    if (key.position - 1 + key.length > spec.recordLength) {
      image->problems.push_back(
          Format("key %d (position %d, length %d) reaches past the %d-byte record", k,
                 key.position, key.length, spec.recordLength));
      return false;
    }
  }
  if (!en::IsBinaryKey(spec.keys[spec.sequenceKey - 1])) {
    image->problems.push_back(Format("the sequence key %d is not a binary key", spec.sequenceKey));
    return false;
  }
  const uint64_t area = b.size() - en::kHeaderLength;
  // Only whole slots count. With 250 bytes after the header and 100-byte records, slots is 2 and
  // the note says the file ends 50 bytes into slot 2, the third one.
  image->slots = static_cast<uint32_t>(area / static_cast<uint64_t>(spec.recordLength));
  if (area % static_cast<uint64_t>(spec.recordLength) != 0) {
    image->notes.push_back(Format("the file ends %llu bytes into slot %u",
                                  static_cast<unsigned long long>(area % spec.recordLength),
                                  image->slots));
  }
  image->headerSound = true;
  return true;
}

ChangeLogImage ReadChangeLog(const std::string& path) {
  ChangeLogImage log;
  log.path = path;
  std::vector<uint8_t> bytes;
  std::string problem;
  if (!ReadShared(path, &bytes, &problem)) {
    // An absent log is no problem in itself; any other read failure means a file is there but
    // could not be read.
    log.present = problem != "missing";
    if (log.present) log.problems.push_back(problem);
    return log;
  }
  log.present = true;
  log.size = bytes.size();
  if (bytes.size() < kLogHeaderSize) {
    log.problems.push_back(
        Format("the change log holds %zu bytes, fewer than its 68-byte header", bytes.size()));
    return log;
  }
  std::memcpy(&log.header, bytes.data(), kLogHeaderSize);
  log.entries.assign(bytes.begin() + kLogHeaderSize, bytes.end());
  const ChangeLogHeader& h = log.header;
  if (std::memcmp(h.signature, "FTRVLOG", 8) != 0) {
    log.problems.push_back("the header does not start with the signature \"FTRVLOG\"");
    return log;
  }
  if (h.headerLength != static_cast<int32_t>(kLogHeaderSize)) {
    log.problems.push_back(Format("the header length is %d, not 68", h.headerLength));
  }
  // The version field may fill its array without a terminating zero, so the length is bounded by
  // the array.
  const std::string version(h.version, strnlen(h.version, sizeof h.version));
  if (version == "01.001") {
    // Returning here leaves the entries of such a log unchecked, though their bytes are kept.
    log.notes.push_back("the change log has version 01.001; the engine's next open upgrades it");
    return log;
  }
  const int32_t expected = h.entryFormat == 1 ? 40 : 4;
  if (h.entryLength != expected) {
    log.problems.push_back(Format("the entry length is %d; %s entries take %d bytes",
                                  h.entryLength, h.entryFormat == 1 ? "text" : "binary", expected));
    return log;
  }
  // Ten bytes of 4-byte entries give whole = 8 and a torn tail of 2. The tail stays in
  // log.entries, so a later reader must round down too.
  const size_t whole = log.entries.size() / size_t(expected) * size_t(expected);
  if (whole != log.entries.size()) {
    log.notes.push_back(Format("the log ends with %zu bytes of a torn entry, which readers skip",
                               log.entries.size() - whole));
  }
  for (size_t at = 0; at < whole; at += size_t(expected)) {
    int64_t seq = 0;
    if (h.entryFormat == 1) {
      std::string text(reinterpret_cast<const char*>(log.entries.data() + at), 8);
      // Text that does not begin with a number converts to 0 and is caught by the check below.
      seq = std::strtoll(text.c_str(), nullptr, 10);
    } else {
      int32_t v = 0;
      std::memcpy(&v, log.entries.data() + at, sizeof v);
      seq = v;
    }
    if (seq < 1) {
      log.problems.push_back(
          Format("entry %zu names sequence number %lld", at / size_t(expected) + 1,
                 static_cast<long long>(seq)));
      // Only the first bad entry is reported; the ones after it are not examined.
      break;
    }
  }
  return log;
}

std::string KeyValue(const FastTrieveFileSpec& spec, int key, const uint8_t* record) {
  const FastTrieveKeySpec& k = spec.keys[key];
  // Here key counts from 0, unlike spec.sequenceKey. A key without a position or length yields an
  // empty string.
  if (k.position <= 0 || k.length <= 0) return std::string();
  const uint8_t* p = record + k.position - 1;
  if (en::IsBinaryKey(k)) {
    const uint32_t v = LittleEndian(p, k.length);
    // The string is the number's four bytes as they lie in memory, not its digits, so it suits
    // comparison and not display.
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
  }
  std::string text;
  for (int i = 0; i < k.length && p[i] != 0; ++i) {
    // Characters that the collating table maps to the same byte give equal key values, even when
    // they are stored differently. A zero byte ends the text before the key's full length.
    text.push_back(static_cast<char>(spec.collatingTable[p[i]]));
  }
  return text;
}

std::string KeyValueText(const FastTrieveFileSpec& spec, int key, const uint8_t* record) {
  const FastTrieveKeySpec& k = spec.keys[key];
  if (k.position <= 0 || k.length <= 0) return std::string();
  const uint8_t* p = record + k.position - 1;
  if (en::IsBinaryKey(k)) {
    const uint32_t v = LittleEndian(p, k.length);
    return en::IsSignedKey(k) ? std::to_string(static_cast<int32_t>(v)) : std::to_string(v);
  }
  // Uses the stored bytes without the collating table, so the reader sees the text as written. The
  // length is bounded because text that fills the field has no terminating zero.
  return "\"" + Printable(std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size_t(k.length)))) + "\"";
}

}  // namespace kvw::tool
