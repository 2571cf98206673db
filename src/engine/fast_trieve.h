// One open engine data file (file_spec.h): its header, one in-memory index per
// key built by reading the whole file at open, the change log through which it
// serialises writes with other processes and learns of their changes, and the
// optional extra key of free text per record.
//
// fast_trieve.cpp holds opening, key values and index maintenance;
// fast_trieve_writes.cpp the slot reads and writes, insert, update and delete.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/change_log.h"
#include "engine/file_spec.h"
#include "engine/key_index.h"
#include "platform/env.h"

class CFastTrieve {
 public:
  CFastTrieve();
  ~CFastTrieve();
  CFastTrieve(const CFastTrieve&) = delete;
  CFastTrieve& operator=(const CFastTrieve&) = delete;

  // Opens the file and builds its keys; mode and wait are not used. 0; 12 no
  // such file; 13 cannot open; -1 header unreadable; 30 not an engine file;
  // -97 a key outside the record; 14 change log unusable; or the build's code.
  int Initialize(const char* path, const char* signature, int mode, int wait);

  // Rebuilds every key from the file (the extra key stays). 0; -1 not open;
  // -99 no memory; -5 read failed.
  int BuildKeysByFileTraversal();
  // Makes the indexes agree with one record read from slot seq (all zeros: the
  // record is gone). 0 or -1.
  int FixupIndexes(const void* record, int32_t seq);
  // Applies the changes other writers logged since the last look. 0, or the
  // change log's code (the caller then rebuilds) or a slot read failure.
  int RefreshKeysFromChangeLog();
  // The extra key: free text per record number, searched as key number
  // NumberOfKeys(). 0 or -1.
  int AddExtraKeyItem(int32_t recordNumber, const void* text, unsigned length);
  void ClearExtraKeyItems();

  // Slot seq into buffer (record length bytes). 0 holds the record; 4 empty
  // (buffer zeroed); 9 beyond the end of the file (a slot only partly inside
  // it included); 3 not open; 2 seek or read error; -1 no buffer.
  int ReadSlot(void* buffer, int32_t seq);
  // 0; 3 not open; 2 seek or write error; 18 disk full; -1 bad arguments, a
  // record of another sequence number, or the file could not be extended.
  int WriteSlot(const void* record, int32_t seq);
  // The writes: 0 or a record-manager status (5 duplicate, 8 no such record,
  // 80 the lock stayed held by other writers, or insert could not take it)
  // or a slot or change-log code.
  int InsertRecord(const void* record);
  int UpdateRecord(const void* record);
  int DeleteRecordFromFile(int32_t seq);

  // The first slot from `from` upward that holds a record: 0 (buffer filled,
  // *seq set), 9 past the last slot, or ReadSlot's failure.
  int StepUp(void* buffer, int64_t from, int32_t* seq);
  // Downward from `from`: 0, 4 when slot 0 is reached, or ReadSlot's status.
  int StepDown(void* buffer, int64_t from, int32_t* seq);

  // Key number keyNumber's index; NumberOfKeys() names the extra key.
  CKeyIndex* GetKeyIndex(int keyNumber);
  bool IsValidKeyNumber(int keyNumber) const;
  bool IsOpen() const { return file_ != nullptr; }
  int RecordLength() const { return header_.recordLength; }
  int NumberOfKeys() const { return static_cast<int>(indexes_.size()); }
  int SequenceKeyIndex() const { return sequenceKeyIndex_; }
  const FastTrieveFileSpec& Header() const { return header_; }
  CChangeLog* ChangeLog() { return changeLog_.get(); }
  // The highest sequence number in the sequence key's index (0 when empty).
  int32_t HighestSequence();

  // Key values of a record. A key whose position is 0 or less yields 0 / "".
  int32_t SequenceOf(const void* record) const;
  int32_t BinaryValue(const FastTrieveKeySpec& key, const void* record) const;
  // out: key length + 1 bytes; the collated text, zero-terminated.
  void TextValue(const FastTrieveKeySpec& key, const void* record, unsigned char* out) const;
  // What a get returns in the key buffer for a record: the binary value, or
  // the collated text with its zero byte, at most the key length.
  void CopyRecordKey(int keyNumber, const void* record, void* keyBuffer) const;

 private:
  // The records a full build read (those that hold their slot, in slot
  // order), each cut to the bytes that its keys cover. Each index takes its
  // entries from here on first use, so that the build itself only reads; the
  // copy goes once every index has drawn from it.
  class RecordImage final : public kvw::engine::KeySource {
   public:
    explicit RecordImage(CFastTrieve* owner) : owner_(owner) {}
    ~RecordImage() override { Release(); }
    RecordImage(const RecordImage&) = delete;
    RecordImage& operator=(const RecordImage&) = delete;
    int Fill(CKeyIndex& index) override;
    uint32_t Records() const override { return records_; }
    std::vector<kvw::engine::IndexEntry>& SortSpace(int which) override {
      return space_[which != 0 ? 1 : 0];
    }
    std::vector<kvw::engine::TextSortEntry>& TextSortSpace() override { return textSpace_; }
    void Drawn() override {
      if (--waiting_ <= 0) Release();
    }
    // Keeps the bytes [start, start + width) of every record.
    void Shape(size_t start, size_t width) {
      start_ = start;
      width_ = width;
    }
    // Room for `records` more; false when memory runs out.
    bool Reserve(size_t records);
    void Keep(const unsigned char* record) {
      std::memcpy(bytes_ + used_, record + start_, width_);
      used_ += width_;
      ++records_;
    }
    void Start(int indexes) { waiting_ = indexes; }
    void Release();

   private:
    CFastTrieve* owner_;
    size_t start_ = 0;
    size_t width_ = 0;
    unsigned char* bytes_ = nullptr;  // malloc'd: grows with realloc
    size_t capacity_ = 0;
    size_t used_ = 0;
    uint32_t records_ = 0;
    int waiting_ = 0;  // indexes that have not drawn yet
    std::vector<kvw::engine::IndexEntry> space_[2];
    std::vector<kvw::engine::TextSortEntry> textSpace_;
  };

  int Open(const char* path, const char* signature);
  void CloseAll();
  int Traverse();
  int WriteSlotAt(const void* record, int32_t seq, bool slotInFile);
  // Copies of the unique keys other than the sequence key.
  bool IsUniqueNonSequence(int k) const;
  int CheckInsertKeys(const void* record, int32_t seq);
  int CheckOccupiedSlot(const void* stored, const void* record, int32_t seq);
  int WriteInPlace(const void* record, int32_t seq, uint64_t offset);
  int Extend(const void* record, int32_t seq, uint64_t offset);
  int LogAndWrite(const void* record, int32_t seq, const char* word, bool slotInFile);
  int LockForWrite(const char* word, int lockFailure);
  // Puts a slot back after a failed write, so that no torn record remains.
  void RestoreSlot(const void* previous, int32_t seq);
  bool TakeScratch();

  std::unique_ptr<kvw::platform::File> file_;
  FastTrieveFileSpec header_;
  std::vector<std::unique_ptr<CKeyIndex>> indexes_;
  int sequenceKeyIndex_ = 0;
  std::unique_ptr<CChangeLog> changeLog_;
  std::unique_ptr<CKeyIndex> extraIndex_;
  FastTrieveKeySpec extraDescriptor_ = {};

  std::string path_;
  // Where the sequence number lies in a record (computed at open: every slot
  // read asks for it). seqWidth_ 0: the key yields nothing.
  size_t seqOffset_ = 0;
  int seqWidth_ = 0;
  uint32_t capacityHint_ = 0;
  int lastOsError_ = 0;
  std::vector<unsigned char> scratch_;  // one record: what a slot held before a write
  std::vector<unsigned char> zeros_;    // one record of zeros
  std::vector<unsigned char> keyText_;  // one collated text key
  RecordImage image_{this};
};
