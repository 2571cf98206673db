// One in-memory key of an engine file: every record's (sequence number, key
// value) pair in key order, equal values by ascending sequence number, with a
// cursor for Get Next / Get Previous that stays on its entry while the index
// changes around it.
//
// After a full build the pairs are only collected; the first search sorts
// them once into a ranked B+tree with a map from sequence number to entry, so
// that every later change, search and positional lookup is O(log n).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/file_spec.h"
#include "engine/operation_codes.h"
#include "engine/ranked_tree.h"
#include "engine/seq_map.h"

class CFastTrieve;
class CKeyIndex;

namespace kvw::engine {

// A caller's key buffer holds at most this many bytes of a key.
inline constexpr int kKeyBufferLimit = 256;

// key: a binary key's value, or the first four collated bytes of a text key
// (big-endian, so that comparing them compares the texts' starts);
// seq: the record's sequence number, or in the extra key the number of the
// item (ExtraItem). A text key finds the rest of its text through the map from
// sequence number to text, so that an entry takes 8 bytes.
struct IndexEntry {
  uint32_t key;
  uint32_t seq;
};

// An entry of a text key being sorted, with its text's offset at hand.
struct TextSortEntry {
  uint32_t key;
  uint32_t seq;
  uint32_t text;
};

// One item of the extra key: its record and its text.
struct ExtraItem {
  uint32_t seq;
  uint32_t text;
};

// Where an index emptied for a full build takes its entries from on first
// use: the owner's copy of the records the build read.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Adds the entry of every record, in sequence order. 0 or -1.
  virtual int Fill(CKeyIndex& index) = 0;
  virtual uint32_t Records() const = 0;
  // Room to sort in, lent to each index in turn (which: 0 or 1) and kept
  // until the last one has drawn, so that the sorts leave no holes behind.
  virtual std::vector<IndexEntry>& SortSpace(int which) = 0;
  virtual std::vector<TextSortEntry>& TextSortSpace() = 0;
  // The index has drawn its entries and sorted them.
  virtual void Drawn() = 0;
};

}  // namespace kvw::engine

class CKeyIndex {
 public:
  // collatingTable: the owner's 256-byte table, which outlives the index.
  // multiple: the extra key, whose record numbers may repeat.
  CKeyIndex(CFastTrieve* owner, const FastTrieveKeySpec& descriptor,
            const unsigned char* collatingTable, uint32_t capacityHint, bool multiple = false);
  CKeyIndex(const CKeyIndex&) = delete;
  CKeyIndex& operator=(const CKeyIndex&) = delete;

  // Positions the cursor by operation (Get Equal, Greater or Equal, Less or
  // Equal, First, Last, Next, Previous, Direct, by Percentage); *seq receives
  // the entry's sequence number (and holds the wanted one for Get Direct, the
  // percentage for Get by Percentage); keyBuffer, when given, the entry's key.
  // 0, 4, 8, 9 or -1 (another operation).
  int Find(int operation, void* keyBuffer, int32_t* seq) {
    return Find(operation, keyBuffer, seq, true);
  }
  // copyKey false: keyBuffer is only read (search keys); CopyCursorKey gives
  // the found entry's key later.
  int Find(int operation, void* keyBuffer, int32_t* seq, bool copyKey);
  void CopyCursorKey(void* keyBuffer);

  int AddBinary(int32_t seq, int32_t value);
  // text: collated and zero-terminated (at most the key length is used).
  int AddText(int32_t seq, const unsigned char* text);
  // Update the entry of seq, or add one. 0 or -1.
  int SetBinary(int32_t seq, int32_t value);
  int SetText(int32_t seq, const unsigned char* text);
  // Removes seq (every entry of it in the extra key). Always 0.
  int Remove(int32_t seq);
  // Empties the index; the cursor keeps its place by value for the next build.
  void Clear();
  // Room for entries collected before the first sort, and for text.
  void Reserve(size_t entries, size_t textBytes);
  // Room in the map from sequence number for count records up to maxSeq.
  void PrepareSeqs(uint32_t maxSeq, size_t count);
  // This index is the sequence key's (call while it is empty).
  void SetSequenceKey();
  // After a Clear: the entries are to come from source on first need.
  void FillLater(kvw::engine::KeySource* source) { source_ = source; }
  int ExtendItems();
  int ExtendText();

  uint32_t Count() const {
    if (source_ != nullptr) return source_->Records();
    return sorted_ ? tree_.size() : static_cast<uint32_t>(bulk_.size());
  }
  bool IsBinary() const { return binary_; }
  // Binary values compare as signed numbers (else unsigned).
  bool IsSigned() const { return signBias_ != 0; }
  bool AllowsDuplicates() const {
    return (descriptor_.flags & kvw::engine::kKeyFlagDuplicates) != 0;
  }
  int KeyLength() const { return keyLength_; }
  const FastTrieveKeySpec& Descriptor() const { return descriptor_; }

  // Lookups for the write checks; they leave the cursor where it is.
  bool ContainsBinary(int32_t value);
  bool ContainsText(const unsigned char* collated);
  // Whether a record other than seq has this binary value.
  bool HasOtherBinary(int32_t value, int32_t seq);
  // The sequence number of the last entry; false when the index is empty.
  bool LastSeq(int32_t* seq);
  // Entries before the cursor (Find Percentage).
  uint32_t CursorIndex();

  // The search key of a caller's key buffer: bytes up to the first zero or the
  // key length, each through the collating table, and a zero byte.
  void CollateSearchKey(const void* keyBuffer, unsigned char* out) const;

  // Checks the tree, the map and the cursor against each other (tests).
  bool CheckConsistency();

 private:
  using Entry = kvw::engine::IndexEntry;
  using Tree = kvw::engine::RankedTree<Entry>;

  struct Less {
    const CKeyIndex* index;
    bool operator()(const Entry& a, const Entry& b) const { return index->EntryLess(a, b); }
  };
  // A key value to compare entries with: binary value, or prefix and text.
  struct Probe {
    uint32_t key;
    const unsigned char* text;
  };

  int CompareValue(const Entry& e, const Probe& p) const;
  bool EntryLess(const Entry& a, const Entry& b) const;
  // The record of an entry (the extra key's entries name items).
  uint32_t SeqOf(const Entry& e) const { return multiple_ ? items_[e.seq].seq : e.seq; }
  // Where an entry's text lies in the text area.
  uint32_t TextOffsetOf(const Entry& e) const;
  const unsigned char* TextOf(const Entry& e) const { return text_.data() + TextOffsetOf(e); }
  uint32_t PrefixOf(const unsigned char* text) const;
  Probe ProbeOf(const Entry& e) const { return Probe{e.key, IsBinary() ? nullptr : TextOf(e)}; }
  Entry EntryFor(uint32_t seq, uint32_t mapValue) const;
  Entry ItemEntry(uint32_t item) const {
    return Entry{PrefixOf(text_.data() + items_[item].text), item};
  }

  // Sorts the collected pairs into the tree on first need. false: no memory.
  bool Sort();
  // Sorts pairs collected in sequence order by value alone (a stable radix
  // sort keeps the sequence order of equal values).
  bool RadixSortBulk(kvw::engine::KeySource* lender);
  // Sorts the collected pairs of a text key with each text's offset beside it.
  bool SortTextBulk(kvw::engine::KeySource* lender);
  // mapValue: what the map from sequence number keeps for the entry (the
  // binary value, or the text's offset).
  int Add(const Entry& e, uint32_t mapValue);
  bool InsertSorted(const Entry& e, uint32_t mapValue);
  void EraseSorted(const Entry& e);
  int StoreText(const unsigned char* text, uint32_t* offset);
  // The map from sequence number to binary value or text offset.
  bool MapFind(uint32_t seq, uint32_t* value) const;
  bool MapPut(uint32_t seq, uint32_t value);
  void MapErase(uint32_t seq);
  bool MapPrepare(uint32_t maxSeq, size_t count);
  bool LeaveIdentity();
  bool LookupSeq(uint32_t seq, Entry* e) const;

  // The cursor's place now: on its entry, or (after the entry went) before
  // the entry that followed it.
  Tree::Pos ResolveCursor(bool* onEntry);
  void SetCursor(const Tree::Pos& pos);
  int Position(int operation, const Probe& probe, Tree::Pos* pos);
  void CopyKey(const Entry& e, void* keyBuffer) const;

  CFastTrieve* owner_;
  FastTrieveKeySpec descriptor_;
  const unsigned char* table_;
  int keyLength_;
  bool binary_;
  uint32_t signBias_;  // 0x80000000 for a signed key: added, it makes unsigned order signed
  bool multiple_;
  bool sorted_ = false;
  kvw::engine::KeySource* source_ = nullptr;

  std::vector<Entry> bulk_;  // pairs collected by a build, not yet sorted
  Tree tree_;
  kvw::engine::SeqMap bySeq_;  // seq -> binary value or text offset
  bool identity_ = false;      // every value is its seq: bySeq_ is not kept
  std::vector<kvw::engine::ExtraItem> items_;                        // extra key: every item added
  std::unordered_map<uint32_t, std::vector<uint32_t>> extraBySeq_;  // extra key: seq -> items
  std::vector<unsigned char> text_;  // collated texts, each with its zero byte

  struct Cursor {
    bool set = false;
    Entry entry{};          // identity (seq, or item in the extra key) and last value
    uint32_t record = 0;    // the entry's record
    uint32_t text = 0;      // a text key: the offset of its entry's text then
    bool detached = false;  // the text area was cleared: the value is in detachedText
    std::string detachedText;
    uint64_t version = ~uint64_t{0};  // tree version for which pos/onEntry hold
    Tree::Pos pos;
    bool onEntry = false;
  } cursor_;
};
