// One member record in memory: loaded from its family file section on first
// use, handed out and taken in as bytes, with the keyword walk and save level of
// the record types that have them, written back packed (or its section removed)
// when the member commits.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/export.h"
#include "member/mem_rec_owner.h"

class CFamMemAllData;

// Detailed code of a commit refused because the record cannot be stored: its
// packed form would not fit the stored format (a compressed payload of at most
// 65,535 bytes), or it would be too long to be unpacked again when read back.
inline constexpr int kMemRecErrTooLarge = 0x510001;
// Detailed code of a load whose section unpacked but whose content the record
// cannot take (paragraphs that do not parse, or no memory for the bytes).
inline constexpr int kMemRecErrUnreadable = 0x510002;

class KVW_API CMemRec {
 public:
  // Ids carry multiples of this on top of the record type.
  static constexpr int kTypeModulus = 10000000;
  // Stored sections are read into a buffer of this size (65,535 + the header).
  static constexpr unsigned kReadBufferSize = 65553;
  // Records that unpack to this size or more are refused when read.
  static constexpr unsigned kMaxUnpackBuffer = 512001;
  // Longest record that can be committed and read back.
  static constexpr unsigned kMaxStoredLength = kMaxUnpackBuffer - 18 - 1;

  CMemRec();
  CMemRec(kvw::MemRecOwner* parent, int recordId, int planId);
  explicit CMemRec(CMemRec* other);
  virtual ~CMemRec();

  CMemRec(const CMemRec&) = delete;
  CMemRec& operator=(const CMemRec&) = delete;

  // ----- contents (virtual slots in the order of the record classes)
  virtual bool Get(void* buffer, unsigned capacity, unsigned* outLength, bool exact);
  virtual bool Set(const void* source, unsigned length, bool dirty);
  // The plain record buffer: 18-byte header with record id, plan id and data
  // length, then the bytes as Get hands them out.
  virtual bool Serialize(void* buffer, unsigned capacity, unsigned* outLength);
  // Reads the record from its section; false for an absent section (quietly)
  // or a failure that the message callback did not resolve. A section is
  // taken only whole: a stream that ends early (a cut record) is damaged, never
  // the readable start of the record.
  virtual bool Load();
  // Takes the record from a plain record buffer.
  virtual bool Load(const void* plainBuffer, unsigned length);
  virtual bool Commit();
  virtual bool IsDirty();
  virtual bool IncrementSavelevel();
  virtual void Clean();

 protected:
  virtual bool IsSaveLevelRecord(int32_t* offset);

 public:
  // ----- identity
  int GetRecId() const { return m_nRecId; }
  int GetPlanId() const { return m_nPlanId; }
  void SetPlan(int plan) { m_nPlanId = plan; }
  unsigned GetRecLen() const { return m_nLength; }
  // The owning member (null for a free-standing record or another kind of owner).
  CFamMemAllData* GetParentFamMem() const;
  void SetParentFamMem(kvw::MemRecOwner* parent) { m_pParent = parent; }
  kvw::MemRecOwner* GetOwner() const { return m_pParent; }
  // The record type: the id without its multiples of 10,000,000.
  int GetRecType() const { return m_nRecId % kTypeModulus; }
  // The section number; 0 without a parent or member number, -1 for ids
  // that have no section.
  int GetStorageSection() const;

  void SetDirty(bool dirty) { m_bDirty = dirty; }
  void MarkForDeletion(bool mark);
  bool IsMarkForDeletion() const { return m_bMarkedForDeletion; }
  bool IsLoaded() const { return m_bLoaded; }
  bool IsLoadFailed() const { return m_bLoadFailed; }
  // Detailed code of the last failed Commit (0 after a success): the family
  // file's code, a packing code, or kMemRecErrTooLarge.
  int GetCommitError() const { return m_nCommitError; }
  // Detailed code of the last failed Load, which makes Get fail (0 after a
  // success or when nothing is stored): a container code (read), an unpack
  // code (4 for a record cut short, 10 for a CRC mismatch, ...), 9 for a record
  // too large to unpack or no memory, or kMemRecErrUnreadable. The flat
  // interface hands it to its callers as the read's detailed code.
  int GetLoadError() const { return m_nLoadError; }
  // The last Load found no stored record: the section is absent, or the
  // record has no section to read.
  bool IsNothingStored() const { return m_bNothingStored; }

  // Returns the record to the not-loaded state: the next access reads the
  // section again. With commitFirst the changes are written first, and a
  // record whose commit fails keeps them (and false is returned).
  bool DropLocalData(bool commitFirst);
  void UndoAllChanges() { DropLocalData(false); }
  bool CopyFrom(CMemRec* source, bool keepParent);

  // ----- keyword area and save level
  bool GetFirstKw(short* keyword, char* text, unsigned textCapacity, int* position);
  bool GetNextKw(short* keyword, char* text, unsigned textCapacity, int* position);
  // Offset of the keyword area for the record types that have one, else 0.
  unsigned KeywordAreaStart() const;
  int32_t GetSaveLevel();
  bool SetSaveLevel(int32_t level);

  // The bytes as held, without the adjustments of Get (null when empty).
  const uint8_t* Data() const { return m_pData.get(); }

 protected:
  // Reallocates to exactly size bytes, all zero.
  bool Extend(unsigned size);
  // Frees the bytes; length and capacity 0.
  void FreeData();
  // Packs a plain record buffer and writes it to the section. Refuses (with
  // kMemRecErrTooLarge, the section untouched) what could not be read back.
  bool WritePacked(int section, const uint8_t* plain, unsigned plainLength);

  kvw::MemRecOwner* m_pParent;
  bool m_bLoaded;
  int m_nRecId;
  int m_nPlanId;
  std::unique_ptr<uint8_t[]> m_pData;
  unsigned m_nCapacity;
  unsigned m_nLength;
  bool m_bDirty;
  bool m_bMarkedForDeletion;
  bool m_bLoadFailed;
  int m_nCommitError;
  int m_nLoadError;
  bool m_bNothingStored;

 private:
  // One attempt of Load(): reads and unpacks; *category and *code tell why it failed.
  bool LoadOnce(int* category, int* code);
};
