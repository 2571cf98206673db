// Paragraph records (record types 7 "parayr" and 8 "parama"): a member's
// free-text paragraphs, stored one after another as ParaRec_s images in one
// member record. CMemRecParaMgr parses the record into CPara objects and writes
// them back as one record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/export.h"
#include "member/mem_rec.h"

class CObjArray;

#pragma pack(push, 1)
// One stored paragraph: a 104-byte head, the text (textLength bytes, lines
// separated by CR or LF) and two zero bytes, 106 + textLength bytes in all.
// Little-endian; the text continues past the two bytes declared here.
struct ParaRec_s {
  uint8_t reserved0[4];
  uint16_t type;
  uint16_t instance;  // 1..31 when the manager assigns it
  uint8_t reserved8[10];
  int16_t attribute1;
  int16_t attribute2;
  char title[60];  // first line of the text, at most 59 characters and a NUL
  uint8_t reserved82[20];
  uint16_t textLength;
  char text[2];
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(ParaRec_s) == 106);
static_assert(offsetof(ParaRec_s, type) == 4);
static_assert(offsetof(ParaRec_s, instance) == 6);
static_assert(offsetof(ParaRec_s, attribute1) == 18);
static_assert(offsetof(ParaRec_s, attribute2) == 20);
static_assert(offsetof(ParaRec_s, title) == 22);
static_assert(offsetof(ParaRec_s, textLength) == 102);
static_assert(offsetof(ParaRec_s, text) == 104);

class KVW_API CPara {
 public:
  static constexpr unsigned kHeadSize = 104;
  static constexpr unsigned kImageOverhead = 106;

  // An empty paragraph: a zeroed 106-byte image with type and instance.
  CPara(unsigned short type, unsigned short instance);
  explicit CPara(ParaRec_s* rec);
  explicit CPara(CPara* other);
  ~CPara();

  CPara(const CPara&) = delete;
  CPara& operator=(const CPara&) = delete;

  // Replaces the image by a copy of rec (its head and textLength text bytes).
  bool CopyParaRec(ParaRec_s* rec);
  // Stores the text; the title becomes its first line. The last argument has no effect.
  bool SetText(const char* text, unsigned length, unsigned attribute1, unsigned attribute2,
               bool unused = false);
  // The text line by line; *position is the caller's cursor into the text.
  bool GetFirstLine(char* buffer, unsigned capacity, int* position);
  bool GetNextLine(char* buffer, unsigned capacity, int* position);
  // "instance title", cut to the buffer.
  void GetSaveLine(char* buffer, unsigned capacity);
  // Bytes the paragraph takes in the record: 0 when empty or deleted.
  unsigned GetSerializeLength();

  void MarkForDelete() {
    m_bDirty = true;
    m_bDeleted = true;
  }
  bool GetDelete() const { return m_bDeleted; }
  bool IsDirty() const { return m_bDirty; }
  void SetDirty(bool dirty) { m_bDirty = dirty; }

  // The image (null when empty) and its identifying fields.
  ParaRec_s* GetParaRec() { return reinterpret_cast<ParaRec_s*>(m_pImage.get()); }
  unsigned short GetType() const;
  unsigned short GetInstance() const;
  void SetInstance(unsigned short instance);
  unsigned GetTextLength() const;
  const char* GetText() const;

 protected:
  // Grows the image to size bytes, zeroing the new ones; never shrinks.
  bool Extend(unsigned size);

 private:
  std::unique_ptr<uint8_t[]> m_pImage;
  bool m_bDirty;
  bool m_bDeleted;
  unsigned m_nCapacity;
};

class KVW_API CMemRecParaMgr : public CMemRec {
 public:
  CMemRecParaMgr(kvw::MemRecOwner* parent, int recordId, int planId);
  ~CMemRecParaMgr() override;

  // Deletes every paragraph and the list.
  void Cleanup();

  CPara* GetFirst(unsigned* position);
  CPara* GetNext(unsigned* position);
  CPara* GetPara(int type, unsigned instance, bool create);
  CPara* GetPara(int type, unsigned instance) { return GetPara(type, instance, false); }
  // Takes ownership on success. With outInstance the paragraph gets the lowest
  // free instance of its type; without, a paragraph with the same type and
  // instance must not exist yet.
  bool AddParaClass(CPara* para, int* outInstance);
  bool AddParaRec(ParaRec_s* rec, int* outInstance);
  // Drops the paragraph from the list only; use CPara::MarkForDelete to remove
  // it from storage.
  bool DeletePara(int type, int instance);
  unsigned GetFreeInstance(int type);
  bool IsExistInstance(int type, int instance);
  unsigned GetSerializeLength();

  // Parses a record into the paragraph list, every text whole. The manager is
  // dirty afterwards only when asked (parsing what is stored is no change).
  // A record that does not parse leaves the list empty.
  bool Set(const void* source, unsigned length, bool dirty) override;
  bool Serialize(void* buffer, unsigned capacity, unsigned* outLength) override;
  // Reads the record again (lookups read it only once); a record read
  // replaces the list, freeing the paragraphs handed out before.
  bool Load() override;
  using CMemRec::Load;
  // Writes the paragraphs as one record. A manager that was never read writes
  // nothing; a failed write keeps every dirty flag.
  bool Commit() override;
  bool IsDirty() override;

 private:
  CPara* Find(int type, unsigned instance);
  bool EnsureLoaded();
  void NewList();

  std::unique_ptr<CObjArray> m_pList;
};
