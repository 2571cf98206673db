// The page index of a print queue and the page searches over it.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "printq/print_rec_mgr.h"
#include "printq/print_text.h"
#include "printq/print_tree.h"

namespace pq = kvw::pq;

namespace {

// Provincial variants of an individual return's forms and the generic code
// each folds onto: three-character codes separated by one blank, "from" and
// "to" at the same places. The first pair serves tax years before 2020.
constexpr std::string_view kFromBefore2020 =
    "F01 F02 F03 F04 F05 F11 F12 F13 F14 F15 F21 F22 F23 F24 F25 F41 F42 F43 F44 F45 F51 F52 F53 "
    "F54 F55 F61 F62 F63 F64 F65 F71 F72 F73 F74 F75 F81 F82 F83 F84 F85 F91 F92 F93 F94 FB1 FB2 "
    "FB3 FB4 SI1 SI2 S82 S83 S49 SI3 SI4 SI5 SI6 FC1 FC2 FC3 FC4 FC5";
constexpr std::string_view kToBefore2020 =
    "F31 F32 F33 F34 F35 F31 F32 F33 F34 F35 F31 F32 F33 F34 F35 F31 F32 F33 F34 F35 F31 F32 F33 "
    "F34 F35 F31 F32 F33 F34 F35 F31 F32 F33 F34 F35 F31 F32 F33 F34 F35 F31 F32 F33 F34 F31 F32 "
    "F33 F34 S01 S02 S01 S02 SC5 SC5 SC5 SC5 SC5 F31 F32 F33 F34 F35";
constexpr std::string_view kFromFrom2020 =
    "F01 F02 F03 F04 F05 F06 F11 F12 F13 F14 F15 F16 F21 F22 F23 F24 F25 F26 F41 F42 F43 F44 F45 "
    "F46 F51 F52 F53 F54 F55 F56 F61 F62 F63 F64 F65 F66 F71 F72 F73 F74 F75 F76 F81 F82 F83 F84 "
    "F85 F86 F91 F92 F93 F94 F95 F96 FB1 FB2 FB3 FB4 FB5 FB6 SI1 S83 S49 SI4 SI6";
constexpr std::string_view kToFrom2020 =
    "F31 F32 F33 F34 F35 F36 F31 F32 F33 F34 F35 F36 F31 F32 F33 F34 F35 F36 F31 F32 F33 F34 F35 "
    "F36 F31 F32 F33 F34 F35 F36 F31 F32 F33 F34 F35 F36 F31 F32 F33 F34 F35 F36 F31 F32 F33 F34 "
    "F35 F36 F31 F32 F33 F34 F35 F36 F31 F32 F33 F34 F35 F36 S01 S01 SC5 SC5 SC5";
static_assert(kFromBefore2020.size() == kToBefore2020.size());
static_assert(kFromFrom2020.size() == kToFrom2020.size());

bool SameCode(const char* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    if (pq::AsciiUpper(a[i]) != pq::AsciiUpper(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

bool SameText(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (pq::AsciiUpper(*a) != pq::AsciiUpper(*b)) return false;
    if (*a == '\0') return true;
  }
}

bool EndsPage(int code) {
  return code == pq::kPageStart || code == pq::kPageEnd || code == pq::kEndOfQueue;
}

}  // namespace

void MapFormCode(const char* code, int taxType, int taxYear, char out[4]) {
  std::memset(out, 0, 4);
  if (code == nullptr) return;
  for (int i = 0; i < 3 && code[i] != '\0'; ++i) out[i] = pq::AsciiUpper(code[i]);
  if (taxType != 1) {
    // Other tax types keep the code as given.
    std::memcpy(out, code, strnlen(code, 3));
    return;
  }
  const std::string_view from = taxYear >= 2020 ? kFromFrom2020 : kFromBefore2020;
  const std::string_view to = taxYear >= 2020 ? kToFrom2020 : kToBefore2020;
  // Codes are three characters; a shorter one names no form of the tables.
  const size_t at = strnlen(out, 3) == 3 ? from.find(std::string_view(out, 3)) : from.npos;
  if (at == std::string_view::npos) {
    std::memcpy(out, code, strnlen(code, 3));
    return;
  }
  std::memcpy(out, to.data() + at, std::min<size_t>(3, to.size() - at));
}

void PrintRecMgr::BuildIndex() {
  indexBuilt_ = true;
  index_.clear();
  Rewind();
  // One pass over the stream that formats no value: only page starts count.
  PrintElem_t e;
  while (Decode(&e, kNoTexts)) {
    if (e.code != pq::kPageStart) continue;
    PrintPageIndexEntry entry{e.position, e.buffer, {}};
    char mapped[4];
    MapFormCode(e.text, taxType_, taxYear_, mapped);
    std::memcpy(entry.code, mapped, 3);
    try {
      index_.push_back(entry);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  indexReadError_ = readError_;
}

bool PrintRecMgr::ScanPage(const PrintPageIndexEntry& entry, int keyword, const char* text,
                           PrintElem_t* start, PrintElem_t* end, bool toTheEnd) {
  Seek({entry.offset, entry.buffer});
  if (!Decode(start, kAllTexts)) return false;
  const bool anyText = text == nullptr || text[0] == '\0';
  bool matched = keyword == 0;
  if (matched && !toTheEnd) return true;
  // Values are formatted only for the keyword asked, and only while the
  // page has not matched yet.
  for (;;) {
    if (!Decode(end, matched || anyText ? kNoTexts : keyword)) {
      end->code = 0;
      return matched;
    }
    if (EndsPage(end->code)) return matched;
    if (!matched && end->keyword == keyword && (anyText || SameText(end->text, text))) {
      matched = true;
      if (!toTheEnd) return true;
    }
  }
}

bool PrintRecMgr::FindPage(const char* code, int keyword, const char* text, PrintElem_t* start,
                           PrintElem_t* end, int* error) {
  return Find(code, keyword, text, start, end, error, true);
}

bool PrintRecMgr::Find(const char* code, int keyword, const char* text, PrintElem_t* start,
                       PrintElem_t* end, int* error, bool toTheEnd) {
  if (start == nullptr || end == nullptr) return false;
  const PrintPos_t saved = Tell();
  if (!indexBuilt_) BuildIndex();
  const PrintPos_t after = PositionOf(*end);
  const bool any = code != nullptr && code[0] == '*';
  char mapped[4] = {};
  if (!any) MapFormCode(code, taxType_, taxYear_, mapped);
  // The entries are in stream order: the first candidate is found by binary
  // search, and only pages of the code asked are read.
  auto it = std::lower_bound(index_.begin(), index_.end(), after,
                             [](const PrintPageIndexEntry& e, const PrintPos_t& p) {
                               return PrintPos_t{e.offset, e.buffer} < p;
                             });
  bool found = false;
  for (; it != index_.end() && code != nullptr; ++it) {
    if (!any && !SameCode(it->code, mapped)) continue;
    if (ScanPage(*it, keyword, text, start, end, toTheEnd)) {
      found = true;
      break;
    }
  }
  // A page found for building is read from its start next: going back
  // first would only load a buffer to leave it again.
  if (toTheEnd || !found) Seek(saved);
  if (!found) {
    std::memset(start, 0, sizeof *start);
    std::memset(end, 0, sizeof *end);
    // A stream cut short by a buffer that could not be read is no answer.
    if (error != nullptr && indexReadError_ != 0) *error = indexReadError_;
  }
  return found;
}

PrintQ_Page* PrintRecMgr::BuildPage(const char* code, int keyword, const char* text, bool flatten,
                                    PrintPos_t after, PrintPos_t* position, int* error) {
  if (error != nullptr) *error = 0;
  PrintElem_t start{}, end{};
  end.position = after.offset;
  end.buffer = after.buffer;
  PrintQ_Page* page = nullptr;
  // The page built tells where it ends: the search may stop at the match.
  if (Find(code, keyword, text, &start, &end, error, false)) {
    Seek(PositionOf(start));
    page = new (std::nothrow) PrintQ_Page(this, &start, &end, flatten, error);
  }
  if (position != nullptr) *position = page != nullptr ? PositionOf(end) : PrintPos_t{0, 0};
  return page;
}

PrintQ_Page* PrintRecMgr::BuildPageFirst(const char* code, int keyword, const char* text,
                                         bool flatten, PrintPos_t* position, int* error) {
  return BuildPage(code, keyword, text, flatten, {0, 0}, position, error);
}

PrintQ_Page* PrintRecMgr::BuildPageNext(const char* code, int keyword, const char* text,
                                        bool flatten, PrintPos_t* position, int* error) {
  return BuildPage(code, keyword, text, flatten, position != nullptr ? *position : PrintPos_t{0, 0},
                   position, error);
}
