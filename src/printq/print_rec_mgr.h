// PrintRecMgr reads one member's print queue: the chain of buffers that hold
// its element stream, decoded element by element with positions that can be
// remembered and returned to, the paragraph lines of paragraph elements, and
// (print_page_search.cpp) the index of page starts and the page searches that
// build element trees (print_tree.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "printq/print_queue_format.h"

class CFamMemAllData;
class CMemRecParaMgr;
class CPara;
class PrintQ_Page;
class PrintKwSource;

// A stream position: the offset within a buffer and the buffer's number.
// Positions order by buffer number first, then offset.
struct PrintPos_t {
  uint32_t offset;
  uint8_t buffer;
};

inline bool operator<(const PrintPos_t& a, const PrintPos_t& b) {
  return a.buffer != b.buffer ? a.buffer < b.buffer : a.offset < b.offset;
}
inline bool operator==(const PrintPos_t& a, const PrintPos_t& b) {
  return a.buffer == b.buffer && a.offset == b.offset;
}

// One decoded element.
struct PrintElem_t {
  uint8_t code;
  int32_t keyword;    // keyword or table number; a page start leaves it unchanged
  int32_t extra;      // second number of a number pair; other codes leave it unchanged
  uint32_t position;  // offset of the code byte; 0 for paragraph continuation lines
  uint8_t buffer;     // buffer of that offset
  char text[271];     // at most 269 characters
};
static_assert(sizeof(PrintElem_t) == 288);
static_assert(offsetof(PrintElem_t, keyword) == 4);
static_assert(offsetof(PrintElem_t, extra) == 8);
static_assert(offsetof(PrintElem_t, position) == 12);
static_assert(offsetof(PrintElem_t, buffer) == 16);
static_assert(offsetof(PrintElem_t, text) == 17);

inline PrintPos_t PositionOf(const PrintElem_t& e) { return {e.position, e.buffer}; }

// One entry of the page index: where a page start lies and its form code
// after MapFormCode (three characters, not terminated).
struct PrintPageIndexEntry {
  uint32_t offset;
  uint8_t buffer;
  char code[3];
};
static_assert(sizeof(PrintPageIndexEntry) == 8);

// Where the buffers of a queue come from. The member's records in a family
// file are the real source; tests and fuzzers hand in bytes.
class PrintBufferSource {
 public:
  virtual ~PrintBufferSource() = default;
  // Reads the record whole into buffer. False when it is absent or longer than
  // capacity (*error 0), or cannot be read (*error: why).
  virtual bool ReadBuffer(int record, int plan, uint8_t* buffer, unsigned capacity,
                          unsigned* length, int* error) = 0;
  // The record's length, 0 when it is absent or unreadable.
  virtual unsigned BufferLength(int record, int plan) = 0;
};

// The member's print-queue records, read through the member record interface
// (whole records only).
class MemberBufferSource : public PrintBufferSource {
 public:
  explicit MemberBufferSource(CFamMemAllData* member) : member_(member) {}
  bool ReadBuffer(int record, int plan, uint8_t* buffer, unsigned capacity, unsigned* length,
                  int* error) override;
  unsigned BufferLength(int record, int plan) override;

 private:
  CFamMemAllData* member_;
};

class PrintRecMgr {
 public:
  // The queue of a member for a selector (pq::PlaceOfSelector), with its
  // paragraph manager and keyword source. Every buffer of the chain is read
  // here, so what the object shows does not change while another process
  // commits a new queue.
  PrintRecMgr(CFamMemAllData* member, int selector, int taxType, bool trace);
  // A queue from another source (owned), with an optional paragraph manager
  // (owned, deleted as the member's is); no member and no keyword source.
  PrintRecMgr(std::unique_ptr<PrintBufferSource> source, CMemRecParaMgr* paragraphs, int selector,
              int taxType, int taxYear, bool trace);
  ~PrintRecMgr();

  PrintRecMgr(const PrintRecMgr&) = delete;
  PrintRecMgr& operator=(const PrintRecMgr&) = delete;

  // ----- the stream
  // Ends a paragraph expansion and goes back to the start of buffer 0.
  void Rewind();
  // The next element; false at the end of the stream.
  bool NextElement(PrintElem_t* element);
  PrintPos_t Tell() const { return {offset_, static_cast<uint8_t>(current_)}; }
  // Goes to a position (ending a paragraph expansion); false when its buffer
  // cannot be loaded.
  bool Seek(const PrintPos_t& position);
  // Whether the next element comes from a paragraph being expanded.
  bool InParagraph() const { return paraActive_; }

  // ----- pages (print_page_search.cpp)
  // The first page after the end element's position (at or after it: a page
  // that ended at the next page's start leaves that page to be found) whose
  // form code matches and which holds the keyword with the text (keyword 0:
  // any page). On success *start is the page start, *end the element that
  // ended the page; on failure both are zeroed and *error (when given) is the
  // code of a buffer that could not be read, if the stream ended there.
  bool FindPage(const char* code, int keyword, const char* text, PrintElem_t* start,
                PrintElem_t* end, int* error = nullptr);
  // The matching page as a tree, from the start of the stream (first form) or
  // after *position (next form); *position becomes the position of the
  // element that ended the page, or (0, 0) when none matched.
  PrintQ_Page* BuildPageFirst(const char* code, int keyword, const char* text, bool flatten,
                              PrintPos_t* position, int* error);
  PrintQ_Page* BuildPageNext(const char* code, int keyword, const char* text, bool flatten,
                             PrintPos_t* position, int* error);
  bool IndexBuilt() const { return indexBuilt_; }
  const std::vector<PrintPageIndexEntry>& PageIndex() const { return index_; }

  // ----- what the queue and its member are
  int16_t GetVersion() const { return version_; }
  char GetLanguage() const { return language_; }
  int32_t GetDate() const { return date_; }
  int GetTaxType() const { return taxType_; }
  int GetTaxYear() const { return taxYear_; }
  int GetPlan() const { return plan_; }
  int GetRecordBase() const { return recordBase_; }
  int32_t GetClientId() const { return clientId_; }
  CFamMemAllData* GetMember() const { return member_; }
  PrintKwSource* GetKwSource() const { return kwSource_.get(); }
  // Code of the first buffer of the chain that could not be read, 0 when none.
  int GetReadError() const { return readError_; }

 private:
  struct BufferState {
    enum Kind : uint8_t { kUnknown, kLoaded, kMissing, kFailed } kind = kUnknown;
    int error = 0;
  };

  void Init(int selector, bool trace);
  // Reads buffer n into the work buffer; *length and *error as the source gives them.
  bool ReadIntoWork(int n, unsigned* length, int* error);
  // Loads buffer n as the current buffer (Seek, Rewind): on failure the read
  // offset and end are 0 and the stream ends there.
  bool LoadBuffer(int n);
  // Moves on to buffer n from the end of the current one; on failure nothing
  // of the current state changes, so the end stays the end.
  bool LoadNext(int n);
  // Fetches buffer n into the work buffer, keeping what is known of it.
  bool Fetch(int n, unsigned* length);
  void TraceLoad(int n, bool ok, unsigned length);
  bool ReadByte(uint8_t* b) {
    if (offset_ < end_) {
      *b = work_[offset_++];
      return true;
    }
    return ReadByteSlow(b);
  }
  bool ReadByteSlow(uint8_t* b);
  // n bytes, little-endian; bytes past the end of the stream read as 0.
  uint64_t ReadLE(int n) {
    if (end_ - offset_ >= static_cast<uint32_t>(n)) {
      uint64_t value = 0;
      for (int i = 0; i < n; ++i) value |= uint64_t{work_[offset_ + i]} << (8 * i);
      offset_ += static_cast<uint32_t>(n);
      return value;
    }
    return ReadLESlow(n);
  }
  uint64_t ReadLESlow(int n);
  // Passes over the characters of a text and its NUL.
  void SkipText();
  // Decodes the next element. Its text is formatted only when textFor is
  // kAllTexts or equals the element's keyword (page starts always), and only
  // then is a paragraph expanded; searches pass the keyword they test.
  bool Decode(PrintElem_t* element, int64_t textFor);
  void EndParagraph();
  void BuildIndex();
  // Reads the page at the index entry and tells whether it matches; *end as FindPage.
  // toTheEnd: go on to the element that ends the page after a match.
  bool ScanPage(const PrintPageIndexEntry& entry, int keyword, const char* text, PrintElem_t* start,
                PrintElem_t* end, bool toTheEnd);
  bool Find(const char* code, int keyword, const char* text, PrintElem_t* start, PrintElem_t* end,
            int* error, bool toTheEnd);
  PrintQ_Page* BuildPage(const char* code, int keyword, const char* text, bool flatten,
                         PrintPos_t after, PrintPos_t* position, int* error);

 public:
  static constexpr int64_t kAllTexts = -1;
  static constexpr int64_t kNoTexts = -2;

 private:
  std::unique_ptr<PrintBufferSource> source_;
  std::unique_ptr<uint8_t[]> work_;
  unsigned workSize_ = 0;
  int loadedInWork_ = -1;  // buffer whose bytes the work buffer holds
  unsigned loadedLength_ = 0;
  BufferState states_[kvw::pq::kMaxBuffers];

  uint32_t offset_ = 0;
  uint32_t streamStart_ = 0;
  uint32_t end_ = 0;
  int current_ = 0;
  bool chain_ = false;
  bool atEnd_ = false;

  CFamMemAllData* member_ = nullptr;
  CMemRecParaMgr* paragraphs_ = nullptr;  // owned, deleted through control operation 6
  std::unique_ptr<PrintKwSource> kwSource_;
  CPara* para_ = nullptr;
  int paraLine_ = 0;
  int32_t paraKeyword_ = 0;
  bool paraActive_ = false;

  int32_t clientId_ = 0;
  int plan_ = 0;
  int recordBase_ = kvw::pq::kPrintRecordBase;
  int16_t version_ = 0;
  char language_ = 0;
  int32_t date_ = 0;
  bool trace_ = false;
  int taxType_ = 1;
  int taxYear_ = 0;
  int readError_ = 0;

  std::vector<PrintPageIndexEntry> index_;
  bool indexBuilt_ = false;
  int indexReadError_ = 0;
};

// The form code a page of that code is indexed under: for individual returns
// the provincial variants fold onto one generic code (tables per tax year);
// other tax types keep the code. Case is ignored; out gets three characters
// and a NUL (fewer when the code is shorter).
void MapFormCode(const char* code, int taxType, int taxYear, char out[4]);
