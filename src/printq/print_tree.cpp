/*
 * Builds the element tree of a print queue by recursive descent over the stream of a PrintRecMgr,
 * with one element of look-ahead. Constructors of composite elements read until an element does
 * not belong to them and leave it in *pushback; the caller goes on from there instead of reading,
 * so it is not lost. Code 0 takes the same path, so the end of the stream closes each open level
 * in turn. Lookups, sums and SplitRows then work on the finished tree without the manager.
 */
#include "printq/print_tree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "printq/print_queue_format.h"
#include "printq/print_rec_mgr.h"
#include "printq/print_text.h"

namespace pq = kvw::pq;

namespace {

// A table end closes only a table; on a page it matches no branch of ReadChildren and is skipped.
// A page start closes both, so a page without an end code cannot take in the next one.
bool IsPageOrTableEnd(int code, bool table) {
  return code == 0 || code == pq::kPageEnd || code == pq::kEndOfQueue || code == pq::kPageStart ||
         (table && code == pq::kTableEnd);
}

// Reads the next element into *e; at the end of the stream *e gets code 0.
void ReadNext(PrintRecMgr* manager, PrintElem_t* e) {
  if (!manager->NextElement(e)) e->code = 0;
}

}  // namespace

// ----- PrintQ_Base

PrintQ_Base::PrintQ_Base(int type)
    : CObjArray(100),
      m_nType(type),
      m_nKeyword(0),
      m_pText(nullptr),
      m_nCode(0),
      m_bFlatten(0),
      m_pRow(nullptr) {}

PrintQ_Base::~PrintQ_Base() {
  for (unsigned i = 0; i < m_nCount; ++i) delete static_cast<PrintQ_Base*>(m_pSlots[i]);
  // Runs before the destructor of CObjArray, which then finds a count of 0 and no pointers to
  // deleted children.
  if (m_pSlots != nullptr) std::fill(m_pSlots, m_pSlots + m_nCount, nullptr);
  m_nCount = 0;
  delete[] m_pText;
}

PrintQ_Base* PrintQ_Base::GetFirstChild(int type, int keyword, unsigned* position) {
  if (position == nullptr) return nullptr;
  *position = 0;
  return GetNextChild(type, keyword, position);
}

PrintQ_Base* PrintQ_Base::GetNextChild(int type, int keyword, unsigned* position) {
  if (position == nullptr) return nullptr;
  while (*position < m_nCount) {
    auto* child = static_cast<PrintQ_Base*>(m_pSlots[(*position)++]);
    // A tick field is compared as kPqField, so a search for kPqTick finds nothing; GetType on the
    // child still tells them apart.
    const int childType = child->m_nType == kPqTick ? kPqField : child->m_nType;
    if ((type == 0 || childType == type) && (keyword == 0 || child->m_nKeyword == keyword)) {
      return child;
    }
  }
  return nullptr;
}

const char* PrintQ_Base::GetText() { return m_pText != nullptr ? m_pText : ""; }
int PrintQ_Base::GetType() { return m_nType; }
int PrintQ_Base::GetKeyword() { return m_nKeyword; }
int PrintQ_Base::GetCode() { return m_nCode; }

// A text that does not start with a number adds 0 but still counts as found, so the result can be
// "0.00" with true. The fields of a table are not direct children of an unflattened page and stay
// out of its sum.
bool PrintQ_Base::GetSum(int keyword, char* out, int length) {
  if (out == nullptr || length <= 0) return false;
  out[0] = '\0';
  if (keyword == 0) return false;
  double total = 0.0;
  bool found = false;
  for (unsigned i = 0; i < m_nCount; ++i) {
    auto* child = static_cast<PrintQ_Base*>(m_pSlots[i]);
    if (child->m_nType == kPqField && child->m_nKeyword == keyword) {
      total += pq::ParseDouble(child->GetText());
      found = true;
    }
  }
  if (!found) return false;
  pq::FormatFixed2(total, out, static_cast<size_t>(length));
  return true;
}

// The old text is freed before the copy is made, so text must not point into it. After a failed
// allocation the element has no text and GetText returns "".
bool PrintQ_Base::SetText(const char* text) {
  delete[] m_pText;
  m_pText = nullptr;
  if (text == nullptr) return true;
  const size_t n = std::strlen(text);
  m_pText = new (std::nothrow) char[n + 1];
  if (m_pText == nullptr) return false;
  std::memcpy(m_pText, text, n + 1);
  return true;
}

void PrintQ_Base::AddChild(PrintQ_Base* child) {
  if (child != nullptr && !AddObj(child)) delete child;
}

// On entry *current has been read but not handled, and each turn of the loop keeps it so: a branch
// that gets an unhandled element back copies it and continues, the others drop to the read at the
// bottom.
void PrintQ_Base::ReadChildren(PrintRecMgr* manager, PrintElem_t* current, PrintElem_t* pushback,
                               bool tables) {
  const bool isTable = m_nType == kPqTable;
  for (;;) {
    const int code = current->code;
    if (IsPageOrTableEnd(code, isTable)) {
      *pushback = *current;
      return;
    }
    if (code == pq::kParagraph) {
      if (auto* para = new (std::nothrow) PrintQ_Para(manager, current, pushback)) {
        AddChild(para);
        // The element that ended the paragraph is handled without reading.
        *current = *pushback;
        continue;
      }
    } else if (pq::IsFieldCode(code)) {
      AddChild(new (std::nothrow) PrintQ_Field(manager, current, pushback));
    } else if (code == pq::kTick) {
      AddChild(new (std::nothrow) PrintQ_TickField(manager, current, pushback));
    } else if (code == pq::kTableStart && tables) {
      // With tables false the marker is skipped and the fields behind it become children of this
      // element. That flattens a page; inside a table it means that a second table start does not
      // nest.
      if (auto* table = new (std::nothrow) PrintQ_Table(manager, current, pushback)) {
        AddChild(table);
        // A table ended by anything but its own end also ends the page.
        if (pushback->code != pq::kTableEnd) {
          *current = *pushback;
          continue;
        }
      }
    }
    ReadNext(manager, current);
  }
}

// ----- fields

PrintQ_Field::PrintQ_Field(PrintRecMgr*, const PrintElem_t* element, PrintElem_t*)
    : PrintQ_Base(kPqField) {
  m_nKeyword = element->keyword;
  m_nCode = element->code;
  SetText(element->text);
}
PrintQ_Field::~PrintQ_Field() = default;

PrintQ_TickField::PrintQ_TickField(PrintRecMgr*, const PrintElem_t* element, PrintElem_t*)
    : PrintQ_Base(kPqTick) {
  m_nKeyword = element->keyword;
  m_nCode = element->code;
  SetText(element->text);
}
PrintQ_TickField::~PrintQ_TickField() = default;

PrintQ_Para::PrintQ_Para(PrintRecMgr* manager, const PrintElem_t* start, PrintElem_t* pushback)
    : PrintQ_Base(kPqField) {
  m_nKeyword = start->keyword;
  m_nCode = pq::kParagraph;
  std::string text;
  PrintElem_t current = *start;
  // A change of keyword ends the paragraph too; ReadChildren then starts a new one with that
  // element.
  while (current.code == pq::kParagraph && current.keyword == m_nKeyword) {
    text += current.text;
    text += "\r\n";
    ReadNext(manager, &current);
  }
  *pushback = current;
  SetText(text.c_str());
}
PrintQ_Para::~PrintQ_Para() = default;

PrintQ_Row::PrintQ_Row() : PrintQ_Base(kPqRow) {}
PrintQ_Row::~PrintQ_Row() = default;

// ----- tables

PrintQ_Table::PrintQ_Table(PrintRecMgr* manager, const PrintElem_t* start, PrintElem_t* pushback)
    : PrintQ_Base(kPqTable) {
  m_nCode = pq::kTableStart;
  if (start->code != pq::kTableStart) {
    *pushback = *start;
    return;
  }
  m_nKeyword = start->keyword;
  PrintElem_t current;
  // The caller has already read the table start, so this gives the first element inside the table.
  ReadNext(manager, &current);
  ReadChildren(manager, &current, pushback, false);
}
PrintQ_Table::~PrintQ_Table() = default;

void PrintQ_Table::SplitRows(const int* keywords, int count) {
  if (keywords == nullptr || count <= 0 || count >= 10000) return;
  // The first column of each keyword, looked up by binary search.
  std::vector<std::pair<int, int>> columns;
  columns.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) columns.emplace_back(keywords[i], i);
  // Equal keywords keep their list order, so lower_bound lands on the first. For {1, 2, 1} the
  // pairs become (1,0), (1,2), (2,1), and keyword 1 gives column 0.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto columnOf = [&](const PrintQ_Base* child) {
    if (child->m_nType != kPqField && child->m_nType != kPqTick) return -1;
    auto it = std::lower_bound(columns.begin(), columns.end(), child->m_nKeyword,
                               [](const auto& c, int k) { return c.first < k; });
    return it != columns.end() && it->first == child->m_nKeyword ? it->second : -1;
  };

  std::vector<void*> leading, rows, trailing;
  PrintQ_Row* row = nullptr;
  int previous = 99999999;
  bool seen = false;
  for (unsigned i = 0; i < m_nCount; ++i) {
    auto* child = static_cast<PrintQ_Base*>(m_pSlots[i]);
    const int column = columnOf(child);
    if (column >= 0) {
      seen = true;
      // With columns {1, 2, 3}, the keywords 1, 3, 2 map to 0, 2, 1; the step from 2 down to 1
      // starts a row, giving [1 3] [2].
      if (row == nullptr || column <= previous) {
        row = new (std::nothrow) PrintQ_Row();
        if (row != nullptr) rows.push_back(row);
      }
      previous = column;
      if (row != nullptr && row->AddObj(child)) {
        child->m_pRow = row;
        continue;
      }
      // A row that cannot be had keeps the child with the table.
      trailing.push_back(child);
    } else if (seen) {
      trailing.push_back(child);
    } else {
      leading.push_back(child);
    }
  }
  if (!seen) return;
  // Fewer objects than before (every row holds at least one child), so the
  // slots already held take them in place.
  unsigned n = 0;
  for (const auto* list : {&leading, &rows, &trailing}) {
    for (void* obj : *list) m_pSlots[n++] = obj;
  }
  std::fill(m_pSlots + n, m_pSlots + m_nCount, nullptr);
  m_nCount = n;
}

// ----- pages

PrintQ_Page::PrintQ_Page(PrintRecMgr* manager, const PrintElem_t* start, PrintElem_t* pushback,
                         bool flatten, int* error)
    : PrintQ_Base(kPqPage) {
  m_bFlatten = flatten ? 1 : 0;
  m_nCode = pq::kPageStart;
  if (error != nullptr) *error = 0;
  // On a wrong element nothing is read and *pushback is not written, so the caller must look at
  // *error first.
  if (start->code != pq::kPageStart) {
    if (error != nullptr) *error = 1;
    return;
  }
  // The form code becomes the keyword byte by byte: "A01" is stored as 'A', '0', '1', 0. The
  // number depends on the target's byte order, but its bytes in memory read as a terminated text
  // on each.
  unsigned char packed[4] = {static_cast<unsigned char>(start->text[0]),
                             static_cast<unsigned char>(start->text[1]),
                             static_cast<unsigned char>(start->text[2]), 0};
  std::memcpy(&m_nKeyword, packed, 4);
  PrintElem_t current;
  // ReadChildren takes a page start for an end, so without this read the page would stop at once
  // with no children.
  ReadNext(manager, &current);  // the page start itself
  if (current.code != 0) ReadNext(manager, &current);
  ReadChildren(manager, &current, pushback, !flatten);
}
PrintQ_Page::~PrintQ_Page() = default;

PrintQ_PageSet::PrintQ_PageSet(PrintRecMgr* manager, const char* codes, const PrintElem_t* start,
                               PrintElem_t* pushback, bool flatten)
    : PrintQ_Base(kPqPageSet) {
  std::vector<std::string> list;
  std::string word;
  for (const char* p = codes != nullptr ? codes : "";; ++p) {
    if (*p == '\0' || *p == ' ' || *p == ',') {
      if (!word.empty()) list.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  // Compares at most three characters, ignoring case, so a listed code longer than three never
  // matches.
  auto indexOf = [&](const char* text) {
    const std::string_view code(text, strnlen(text, 3));
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].size() == code.size() &&
          std::equal(code.begin(), code.end(), list[i].begin(),
                     [](char a, char b) { return pq::AsciiUpper(a) == pq::AsciiUpper(b); })) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  manager->Seek(PositionOf(*start));
  int last = -1;
  PrintElem_t current;
  ReadNext(manager, &current);
  while (current.code != 0) {
    if (current.code != pq::kPageStart) {
      ReadNext(manager, &current);
      continue;
    }
    const int index = indexOf(current.text);
    if (index < 0) {
      ReadNext(manager, &current);
      continue;
    }
    // last stays -1 unless the tax type is 2, so other types never stop here. For type 2 the
    // indexes must rise: with "S01, S02", an S01 after S02 gives 0 <= 1 and ends the set.
    if (index <= last) break;
    if (manager->GetTaxType() == 2) last = index;
    // The page start has been read already, but PrintQ_Page reads it again itself, so the manager
    // must stand on it.
    manager->Seek(PositionOf(current));
    int error = 0;
    auto* page = new (std::nothrow) PrintQ_Page(manager, &current, pushback, flatten, &error);
    if (page == nullptr) {
      ReadNext(manager, &current);
      continue;
    }
    AddChild(page);
    current = *pushback;
    // A page that ended at the next page start hands that start on.
    if (current.code != 0 && current.code != pq::kPageStart) ReadNext(manager, &current);
  }
  *pushback = current;
}
PrintQ_PageSet::~PrintQ_PageSet() = default;
