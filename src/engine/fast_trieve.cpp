#include "engine/fast_trieve.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/report.h"

namespace platform = kvw::platform;
using kvw::engine::kHeaderLength;
using kvw::engine::kMaxKeys;
using kvw::engine::Report;

namespace {

// Records read per call while building the keys.
constexpr int kTraversalRecords = 1000;
// A text area's first reservation, at most (it grows as needed).
constexpr uint64_t kMaxTextReserve = uint64_t{64} << 20;
// Beyond this many slots the image of a file's records grows as records are found.
constexpr uint64_t kMaxUpfrontRecords = uint64_t{1} << 20;

// The extra key's descriptor: no position in the record, 256 bytes of text,
// duplicates allowed.
FastTrieveKeySpec ExtraKeyDescriptor() {
  FastTrieveKeySpec d = {};
  d.position = -1;
  d.length = 256;
  d.flags = 35;
  d.extendedType = 0;
  return d;
}

}  // namespace

CFastTrieve::CFastTrieve() { std::memset(&header_, 0, sizeof header_); }

CFastTrieve::~CFastTrieve() { CloseAll(); }

void CFastTrieve::CloseAll() {
  indexes_.clear();
  extraIndex_.reset();
  changeLog_.reset();
  file_.reset();
  std::memset(&header_, 0, sizeof header_);
  seqOffset_ = 0;
  seqWidth_ = 0;
}

int CFastTrieve::Initialize(const char* path, const char* signature, int /*mode*/, int /*wait*/) {
  int ret = Open(path, signature);
  if (ret != 0) {
    Report(2, "CFastTrieve::Initialize failed ret = %d errn0=%d", ret, lastOsError_);
    // A failed open leaves nothing half-built behind: later calls fail cleanly.
    CloseAll();
  }
  return ret;
}

int CFastTrieve::Open(const char* path, const char* signature) {
  CloseAll();
  if (path == nullptr || signature == nullptr) return 12;
  path_ = path;
  platform::Env* env = platform::GetEnv();
  platform::FileInfo info;
  platform::Status s = env->GetFileInfo(path_, &info);
  if (!s.ok()) {
    lastOsError_ = s.os_error;
    return 12;
  }
  platform::OpenOptions options;
  options.share = platform::Share::kShared;
  options.disposition = platform::Disposition::kOpenExisting;
  s = env->OpenFile(path_, options, &file_);
  if (!s.ok()) {
    lastOsError_ = s.os_error;
    return 13;
  }
  // The file is in use while this engine lives: a Create does not replace it.
  // A Create holding the file for the moment of its writes is waited for.
  for (int attempt = 0;; ++attempt) {
    s = file_->LockRange(kvw::engine::kInUseLockOffset, 1, platform::LockMode::kShared);
    if (s.ok()) break;
    if (s.code != platform::Err::kLockConflict || attempt == 2) {
      lastOsError_ = s.os_error;
      return 13;
    }
    env->SleepMs(50);
  }
  uint64_t size = 0;
  file_->Size(&size);
  int got = kvw::engine::ReadAtWithRetry(file_.get(), 0, &header_, sizeof header_, &s);
  if (got != static_cast<int>(sizeof header_)) {
    lastOsError_ = s.os_error;
    return -1;
  }

  char wanted[8] = {};
  std::memcpy(wanted, signature, strnlen(signature, sizeof wanted));
  const int keys = header_.numberOfKeys;
  if (std::memcmp(header_.signature, wanted, sizeof wanted) != 0 ||
      header_.headerLength != kHeaderLength || keys < 1 || keys > kMaxKeys) {
    return 30;
  }
  // Slots are addressed by the record length: a file without one is no engine file.
  const int length = header_.recordLength;
  if (length <= 0) return 30;
  const uint64_t slots = size > static_cast<uint64_t>(kHeaderLength)
                             ? (size - kHeaderLength) / static_cast<uint64_t>(length)
                             : 0;
  capacityHint_ = static_cast<uint32_t>(std::min<uint64_t>(slots + 1000, 0xFFFFFFFFu));
  if (header_.sequenceKey < 1 || header_.sequenceKey > keys) return 30;
  sequenceKeyIndex_ = header_.sequenceKey - 1;
  const FastTrieveKeySpec& sequenceKey = header_.keys[sequenceKeyIndex_];
  const bool yields = sequenceKey.position > 0 && sequenceKey.length > 0;
  seqOffset_ = yields ? static_cast<size_t>(sequenceKey.position - 1) : 0;
  seqWidth_ = yields ? std::min<int>(sequenceKey.length, 4) : 0;

  size_t longestText = 0;
  for (int k = 0; k < keys; ++k) {
    const FastTrieveKeySpec& key = header_.keys[k];
    if (key.position - 1 + key.length > length) return -97;
    if (key.length > 0) longestText = std::max(longestText, static_cast<size_t>(key.length));
  }
  try {
    scratch_.assign(static_cast<size_t>(length), 0);
    zeros_.assign(static_cast<size_t>(length), 0);
    keyText_.assign(std::max<size_t>(longestText, 256) + 1, 0);
    indexes_.reserve(static_cast<size_t>(keys));
    for (int k = 0; k < keys; ++k) {
      indexes_.push_back(std::make_unique<CKeyIndex>(this, header_.keys[k], header_.collatingTable,
                                                     capacityHint_));
    }
    indexes_[static_cast<size_t>(sequenceKeyIndex_)]->SetSequenceKey();
    changeLog_ = std::make_unique<CChangeLog>((path_ + ".lck").c_str());
  } catch (const std::bad_alloc&) {
    return -99;
  }
  if (changeLog_->Initialize() != 0) return 14;

  int ret = BuildKeysByFileTraversal();
  if (ret != 0) kvw::engine::ReportCode(0, ret, "traversal failure");
  return ret;
}

bool CFastTrieve::IsValidKeyNumber(int keyNumber) const {
  if (keyNumber >= 0 && keyNumber < NumberOfKeys()) return true;
  return keyNumber == NumberOfKeys() && extraIndex_ != nullptr;
}

CKeyIndex* CFastTrieve::GetKeyIndex(int keyNumber) {
  if (keyNumber >= 0 && keyNumber < NumberOfKeys()) return indexes_[keyNumber].get();
  if (keyNumber == NumberOfKeys()) return extraIndex_.get();
  return nullptr;
}

int32_t CFastTrieve::HighestSequence() {
  int32_t seq = 0;
  if (indexes_.empty() || !indexes_[sequenceKeyIndex_]->LastSeq(&seq)) return 0;
  return seq;
}

int32_t CFastTrieve::BinaryValue(const FastTrieveKeySpec& key, const void* record) const {
  if (key.position <= 0 || key.length <= 0) return 0;
  const auto* p = static_cast<const unsigned char*>(record) + (key.position - 1);
  uint32_t v = 0;
  const int n = std::min<int>(key.length, 4);
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

void CFastTrieve::TextValue(const FastTrieveKeySpec& key, const void* record,
                            unsigned char* out) const {
  const int length = key.length > 0 ? key.length : 0;
  std::memset(out, 0, static_cast<size_t>(length) + 1);
  if (key.position <= 0) return;
  const auto* p = static_cast<const unsigned char*>(record) + (key.position - 1);
  for (int i = 0; i < length; ++i) {
    out[i] = header_.collatingTable[p[i]];
    if (p[i] == 0) break;  // the zero byte itself goes through the table too
  }
}

int32_t CFastTrieve::SequenceOf(const void* record) const {
  const auto* p = static_cast<const unsigned char*>(record) + seqOffset_;
  if (seqWidth_ == 4) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  uint32_t v = 0;
  for (int i = 0; i < seqWidth_; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

void CFastTrieve::CopyRecordKey(int keyNumber, const void* record, void* keyBuffer) const {
  if (keyBuffer == nullptr || keyNumber < 0 || keyNumber >= NumberOfKeys()) return;
  const FastTrieveKeySpec& key = header_.keys[keyNumber];
  if (key.position <= 0) return;
  if (kvw::engine::IsBinaryKey(key)) {
    int32_t v = BinaryValue(key, record);
    std::memcpy(keyBuffer, &v, sizeof v);
    return;
  }
  // The collated text (as TextValue gives it) and its zero byte, no more than
  // the key holds nor than a key buffer takes.
  const int length = std::max<int>(key.length, 0);
  const int limit = std::min<int>(length, kvw::engine::kKeyBufferLimit);
  const auto* in = static_cast<const unsigned char*>(record) + (key.position - 1);
  auto* out = static_cast<unsigned char*>(keyBuffer);
  int n = 0;
  for (; n < length; ++n) {
    const unsigned char c = in[n];
    const unsigned char v = header_.collatingTable[c];
    if (v == 0) break;
    if (n < limit) out[n] = v;
    if (c == 0) {
      ++n;  // the zero byte went through the table too; the text ends after it
      break;
    }
  }
  if (n < limit) out[n] = 0;
}

int CFastTrieve::RecordImage::Fill(CKeyIndex& index) {
  // The kept bytes start at start_ of the record: keys are read shifted.
  auto shifted = [this](FastTrieveKeySpec key) {
    if (key.position > 0 && key.length > 0)
      key.position = static_cast<int16_t>(key.position - start_);
    return key;
  };
  const FastTrieveKeySpec key = shifted(index.Descriptor());
  const FastTrieveKeySpec sequence = shifted(owner_->header_.keys[owner_->sequenceKeyIndex_]);
  // Its own text buffer: a fill runs inside a change that holds one in keyText_.
  std::vector<unsigned char> text;
  try {
    text.resize(static_cast<size_t>(index.KeyLength()) + 1);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Each text at most the key length and its zero byte.
  const uint64_t textBytes = index.IsBinary() ? 0 : uint64_t{records_} * text.size();
  index.Reserve(records_, static_cast<size_t>(std::min<uint64_t>(textBytes, kMaxTextReserve)));
  // Records come in sequence order: the last has the highest number.
  if (used_ >= width_ && width_ > 0) {
    index.PrepareSeqs(static_cast<uint32_t>(owner_->BinaryValue(sequence, bytes_ + used_ - width_)),
                      records_);
  }
  for (size_t at = 0; at < used_; at += width_) {
    const unsigned char* record = bytes_ + at;
    const int32_t seq = owner_->BinaryValue(sequence, record);
    int rc;
    if (index.IsBinary()) {
      rc = index.AddBinary(seq, owner_->BinaryValue(key, record));
    } else {
      owner_->TextValue(key, record, text.data());
      rc = index.AddText(seq, text.data());
    }
    if (rc != 0) return -1;
  }
  return 0;
}

bool CFastTrieve::RecordImage::Reserve(size_t records) {
  // In 64 bits: a 32-bit size_t would wrap for wide records.
  const uint64_t needed = uint64_t{used_} + uint64_t{records} * width_;
  if (needed <= capacity_) return true;
  const uint64_t wanted = std::max<uint64_t>(needed, uint64_t{capacity_} * 2);
  if (wanted > std::numeric_limits<size_t>::max() / 2) return false;
  void* grown = std::realloc(bytes_, wanted > 0 ? static_cast<size_t>(wanted) : 1);
  if (grown == nullptr) return false;
  bytes_ = static_cast<unsigned char*>(grown);
  capacity_ = static_cast<size_t>(wanted);
  return true;
}

void CFastTrieve::RecordImage::Release() {
  std::free(bytes_);
  bytes_ = nullptr;
  capacity_ = used_ = 0;
  records_ = 0;
  waiting_ = 0;
  for (auto& space : space_) std::vector<kvw::engine::IndexEntry>().swap(space);
  std::vector<kvw::engine::TextSortEntry>().swap(textSpace_);
}

int CFastTrieve::BuildKeysByFileTraversal() {
  for (auto& index : indexes_) index->Clear();
  image_.Release();
  // Changes logged from here on are applied again by the next refresh; those
  // logged earlier are in the file already.
  if (changeLog_) changeLog_->SaveState(true);
  int ret = Traverse();
  if (ret != 0) {
    image_.Release();
    if (changeLog_) changeLog_->SaveState(false);
    Report(2, "BuildKeysByFileTraversal failed fh=%d ret = %d errno=%d", file_ ? 1 : -1, ret,
           lastOsError_);
    return ret;
  }
  image_.Start(NumberOfKeys());
  for (auto& index : indexes_) index->FillLater(&image_);
  return 0;
}

// Reads the slots 1,000 at a time and keeps, of each record that holds its
// slot, the bytes its keys cover.
int CFastTrieve::Traverse() {
  if (!file_) return -1;
  const size_t length = static_cast<size_t>(header_.recordLength);
  size_t start = length, end = 0;
  for (int k = 0; k < NumberOfKeys(); ++k) {
    const FastTrieveKeySpec& key = header_.keys[k];
    if (key.position <= 0 || key.length <= 0) continue;
    start = std::min(start, static_cast<size_t>(key.position - 1));
    end = std::max(end, static_cast<size_t>(key.position - 1 + key.length));
  }
  if (end <= start) start = end = 0;
  image_.Shape(start, end - start);

  std::vector<unsigned char> chunk;
  uint64_t size = 0;
  file_->Size(&size);
  const uint64_t slots =
      size > static_cast<uint64_t>(kHeaderLength) ? (size - kHeaderLength) / length : 0;
  try {
    chunk.resize(length * kTraversalRecords);
  } catch (const std::bad_alloc&) {
    return -99;
  }
  // A file of densely used slots is kept in one allocation.
  if (!image_.Reserve(static_cast<size_t>(std::min<uint64_t>(slots, kMaxUpfrontRecords)))) {
    return -99;
  }
  uint64_t offset = kHeaderLength;
  uint32_t slot = 0;   // slot number of chunk[0]
  size_t carried = 0;  // bytes of a partial record kept from the last read
  for (;;) {
    platform::Status s;
    int got = kvw::engine::ReadAtWithRetry(file_.get(), offset, chunk.data() + carried,
                                           static_cast<int>(chunk.size() - carried), &s);
    if (got < 0) {
      lastOsError_ = s.os_error;
      return -5;
    }
    if (got == 0) break;
    offset += static_cast<uint64_t>(got);
    const size_t bytes = carried + static_cast<size_t>(got);
    const size_t whole = bytes / length;
    if (!image_.Reserve(whole)) return -99;
    for (size_t i = 0; i < whole; ++i) {
      const unsigned char* record = chunk.data() + i * length;
      const uint32_t seq = static_cast<uint32_t>(SequenceOf(record));
      // A slot holds a record only when its sequence number is its own.
      if (seq != 0 && seq == slot + i) image_.Keep(record);
    }
    slot += static_cast<uint32_t>(whole);
    carried = bytes - whole * length;
    if (carried > 0) std::memmove(chunk.data(), chunk.data() + whole * length, carried);
  }
  return 0;
}

int CFastTrieve::FixupIndexes(const void* record, int32_t seq) {
  if (!changeLog_ || record == nullptr) return -1;
  const int32_t s = SequenceOf(record);
  if (s != 0 && s != seq) {
    Report(2, "FixupIndexes failed ret = %d seq=%d", -1, seq);
    return -1;
  }
  int failed = 0;
  for (auto& index : indexes_) {
    int rc;
    if (s == 0) {
      rc = index->Remove(seq);
    } else if (index->IsBinary()) {
      rc = index->SetBinary(seq, BinaryValue(index->Descriptor(), record));
    } else {
      TextValue(index->Descriptor(), record, keyText_.data());
      rc = index->SetText(seq, keyText_.data());
    }
    if (rc != 0) failed = rc;
  }
  if (s == 0 && extraIndex_) extraIndex_->Remove(seq);
  if (failed != 0) {
    // The indexes no longer match the file: the next refresh rebuilds them.
    changeLog_->SaveState(false);
    Report(2, "FixupIndexes failed ret = %d seq=%d", failed, seq);
    return -1;
  }
  return 0;
}

int CFastTrieve::RefreshKeysFromChangeLog() {
  if (!changeLog_) return -1;
  int32_t seqs[100];
  int count = 0;
  int ret = changeLog_->GetChangeSeqs(seqs, &count, 100);
  if (ret != 0) return ret;
  for (int i = 0; i < count && ret == 0; ++i) {
    if (seqs[i] <= 0) continue;
    std::fill(scratch_.begin(), scratch_.end(), 0);
    int rc = ReadSlot(scratch_.data(), seqs[i]);
    if (rc == 0 || rc == 4 || rc == 9) {
      ret = FixupIndexes(scratch_.data(), seqs[i]);
    } else {
      // A change that cannot be read now would be lost for good: rebuild instead.
      changeLog_->SaveState(false);
      ret = rc;
    }
  }
  if (ret != 0) Report(2, "RefreshKeysFromChangeLog failed ret = %d ", ret);
  return ret;
}

int CFastTrieve::AddExtraKeyItem(int32_t recordNumber, const void* text, unsigned length) {
  if (!IsOpen() || indexes_.empty()) return -1;
  try {
    if (!extraIndex_) {
      extraDescriptor_ = ExtraKeyDescriptor();
      // The header image has a descriptor slot after the last key unless all
      // 100 are used; the index keeps its own copy either way.
      if (NumberOfKeys() < kMaxKeys) header_.keys[NumberOfKeys()] = extraDescriptor_;
      extraIndex_ = std::make_unique<CKeyIndex>(this, extraDescriptor_, header_.collatingTable,
                                                indexes_[sequenceKeyIndex_]->Count(), true);
    }
    std::vector<unsigned char> raw(static_cast<size_t>(length) + 1, 0);
    if (text != nullptr && length > 0) std::memcpy(raw.data(), text, length);
    unsigned char collated[257] = {};
    for (int i = 0; i < 256 && raw[static_cast<size_t>(i)] != 0; ++i) {
      collated[i] = header_.collatingTable[raw[static_cast<size_t>(i)]];
    }
    return extraIndex_->AddText(recordNumber, collated);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void CFastTrieve::ClearExtraKeyItems() {
  if (extraIndex_) extraIndex_->Clear();
}
