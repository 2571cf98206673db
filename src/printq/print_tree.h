// The element tree of a print-queue page: a page holds fields, tick fields,
// paragraphs and tables; a table holds fields and is regrouped into rows on
// demand. Each element owns its children (the objects of its array) and its
// text. Trees are built from the element stream of a PrintRecMgr.
#pragma once

#include <cstdint>

#include "foundation/obj_array.h"

class PrintRecMgr;
class PrintQ_Row;
struct PrintElem_t;

// Element type numbers.
inline constexpr int kPqField = 1;  // also paragraphs
inline constexpr int kPqTick = 6;
inline constexpr int kPqTable = 14;
inline constexpr int kPqRow = 100;
inline constexpr int kPqPageSet = 102;
inline constexpr int kPqPage = 228;

// The constructors read elements from the manager and leave in *pushback the
// element that ended the construct; a pushback whose code is 0 (a filler,
// which the stream never delivers) says that the stream ended.
class PrintQ_Base : public CObjArray {
 public:
  explicit PrintQ_Base(int type);
  // Deletes every child, then the text.
  ~PrintQ_Base() override;

  // Sets *position to 0 and calls GetNextChild.
  virtual PrintQ_Base* GetFirstChild(int type, int keyword, unsigned* position);
  // The next child from *position on of that type (a tick field counts as
  // type 1; 0 accepts every type) and keyword (0 accepts every keyword).
  virtual PrintQ_Base* GetNextChild(int type, int keyword, unsigned* position);
  // The text, or an empty text.
  virtual const char* GetText();
  virtual int GetType();
  virtual int GetKeyword();
  virtual int GetCode();
  // The total of the direct children of type exactly 1 (fields and
  // paragraphs, not tick fields) with that non-zero keyword, as "%.2f" into
  // out (at most length bytes); false with an empty text when there is none.
  virtual bool GetSum(int keyword, char* out, int length);

  // Takes a copy of the text (none for null); false when memory is short.
  bool SetText(const char* text);
  PrintQ_Row* GetRow() const { return m_pRow; }
  bool GetFlatten() const { return m_bFlatten != 0; }

 protected:
  // Adds a child it then owns; deletes it when it cannot be added.
  void AddChild(PrintQ_Base* child);
  // Reads the children of a page or table from the stream: fields, tick
  // fields, paragraphs and, for a page not flattened, tables. Stops at one of
  // the end codes, or when the stream ends.
  void ReadChildren(PrintRecMgr* manager, PrintElem_t* current, PrintElem_t* pushback, bool tables);

  int32_t m_nType;
  int32_t m_nKeyword;
  char* m_pText;
  int32_t m_nCode;
  uint8_t m_bFlatten;
  PrintQ_Row* m_pRow;

  friend class PrintQ_Table;
};

class PrintQ_Field : public PrintQ_Base {
 public:
  PrintQ_Field(PrintRecMgr* manager, const PrintElem_t* element, PrintElem_t* pushback);
  ~PrintQ_Field() override;
};

class PrintQ_TickField : public PrintQ_Base {
 public:
  PrintQ_TickField(PrintRecMgr* manager, const PrintElem_t* element, PrintElem_t* pushback);
  ~PrintQ_TickField() override;
};

// Consecutive paragraph elements of one keyword: their lines, each followed by "\r\n".
class PrintQ_Para : public PrintQ_Base {
 public:
  PrintQ_Para(PrintRecMgr* manager, const PrintElem_t* start, PrintElem_t* pushback);
  ~PrintQ_Para() override;
};

class PrintQ_Row : public PrintQ_Base {
 public:
  PrintQ_Row();
  ~PrintQ_Row() override;
};

class PrintQ_Table : public PrintQ_Base {
 public:
  PrintQ_Table(PrintRecMgr* manager, const PrintElem_t* start, PrintElem_t* pushback);
  ~PrintQ_Table() override;

  // Regroups the fields and tick fields whose keyword is one of the columns
  // into rows: a field whose column is not after the previous field's starts
  // a new row. Children that take no part stay ahead of the rows when they
  // come before the first field that does, else follow the rows. A null array
  // or a count of 10,000 or more (or below 0) takes no child.
  void SplitRows(const int* keywords, int count);
};

class PrintQ_Page : public PrintQ_Base {
 public:
  // From a page-start element, which must be where the manager stands; *error
  // is 1 (and the page empty) when the element is not a page start, else 0.
  PrintQ_Page(PrintRecMgr* manager, const PrintElem_t* start, PrintElem_t* pushback, bool flatten,
              int* error);
  ~PrintQ_Page() override;
};

// The pages of the listed form codes (separated by blanks or commas) from the
// start element on.
class PrintQ_PageSet : public PrintQ_Base {
 public:
  PrintQ_PageSet(PrintRecMgr* manager, const char* codes, const PrintElem_t* start,
                 PrintElem_t* pushback, bool flatten);
  ~PrintQ_PageSet() override;
};
