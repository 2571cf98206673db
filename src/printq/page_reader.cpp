/*
 * Runs a reading session over one member's print queue. A start loads the family and builds a
 * record manager on the member, a search replaces the current page, and field reads go to the
 * element that the last search or row step left behind. This state sits in the handle, so a start
 * must come before a search, and a search before rows or fields; keyword and system data need only
 * the start. The handle owns family, manager and page, while member, table and element are
 * borrowed pointers that must be cleared when their owner goes.
 */
#include "printq/page_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "family/family_file.h"
#include "family/kv_file.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "printq/print_kw_source.h"
#include "printq/print_rec_mgr.h"
#include "printq/print_text.h"
#include "printq/print_tree.h"
#include "printq/system_data.h"

// The order of the fields matters: they are destroyed from last to first, so page and manager go
// before the family that holds the member the manager was built on.
struct PQPageRdr {
  std::unique_ptr<CFamFile> family;
  CFamMemAllData* member = nullptr;  // of the family
  std::unique_ptr<PrintRecMgr> manager;
  std::unique_ptr<PrintQ_Page> page;
  PrintQ_Base* table = nullptr;    // of the page
  // Null after the last row, for example, which makes the field functions fail instead of reading
  // an older element.
  PrintQ_Base* element = nullptr;  // the page, its table or a row of it
  unsigned rowPosition = 0;
  int32_t memberId = 0;
  char formCode[5] = {};
  // Handed by address to both page builders, so it links one search to the next. ForgetClient
  // zeroes it, as a position in one member's queue means nothing in another's.
  PrintPos_t saved = {0, 0};
  bool tableSelected = false;
};

namespace {

namespace pq = kvw::pq;

// Nothing is thrown across the boundary: a failure to allocate inside a call
// makes it fail.
template <class Fn>
bool Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return false;
  }
}

// Callers run this before they check the handle, so even a call with a null handle leaves an empty
// text and not old bytes.
bool OutputOk(char* out, int length) {
  if (out == nullptr || length <= 0) return false;
  out[0] = '\0';
  return true;
}

// Cuts without telling: with length 5, a text of 7 characters gives n = 4 and the NUL goes to
// out[4]. length must be at least 1, as OutputOk ensures; with 0 the cast of length - 1 would give
// a huge limit.
void CopyOut(const char* text, char* out, int length) {
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(length - 1)) n = static_cast<size_t>(length - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Forgets the started client; page, table and element stay until the next search.
void ForgetClient(PQPageRdr* h) {
  h->formCode[0] = '\0';
  h->saved = {0, 0};
  // The manager goes while the family that holds its member is still there: both start functions
  // call this before they reload or replace the family.
  h->manager.reset();
  h->member = nullptr;
  h->memberId = 0;
}

bool StartMember(PQPageRdr* h, int32_t memberId, int selector) {
  CFamMem* m = h->family->GetMemberById(memberId);
  if (m == nullptr || m->GetFamMemClassType() != 2) return false;
  auto* member = static_cast<CFamMemAllData*>(m);
  h->manager.reset(new (std::nothrow) PrintRecMgr(member, selector, kvw::Ctx().taxType, false));
  if (!h->manager) return false;
  // Set only once the manager exists, so a failed start leaves member null and the family, if
  // loaded, stays for the next start.
  h->member = member;
  h->memberId = memberId;
  return true;
}

// table and element point into the page, so they must be nulled with it or they would dangle.
void DropPage(PQPageRdr* h) {
  h->page.reset();
  h->table = nullptr;
  h->element = nullptr;
  h->rowPosition = 0;
}

enum class Search { kFirst, kTableNext, kNext };

// Shared body of the three searches: only kFirst uses BuildPageFirst, and only kNext ignores the
// table part. The old page is dropped before the new one is built, so a search that finds nothing
// leaves no current page and no form code.
bool SeekPage(PQPageRdr* h, const char* pageCode, int keyword, const char* text, int* error,
              Search how) {
  int local = 0;
  if (error == nullptr) error = &local;
  if (h == nullptr || pageCode == nullptr) return false;
  char code[16] = {};
  // code starts zeroed and at most 15 of its 16 bytes are filled, so it stays terminated however
  // long pageCode is.
  std::strncpy(code, pageCode, 15);
  int tableNumber = 0;
  if (char* colon = std::strchr(code, ':')) {
    // The table part; a search for the next page ignores it, as the form
    // code alone names the page (with it, no folded code would match).
    *colon = '\0';
    const char* t = colon + 1;
    if (*t == 'T' || *t == 't') ++t;
    // F01:3 and F01:T3 both leave F01 in code and give 3 here. A part without digits gives 0,
    // which means that no table was asked for.
    if (how != Search::kNext) tableNumber = static_cast<int>(std::strtol(t, nullptr, 10));
  }
  h->formCode[0] = '\0';
  if (!h->manager) return false;
  DropPage(h);
  // Tables are built only when one was asked for.
  const bool flatten = how == Search::kNext || tableNumber == 0;
  PrintQ_Page* page =
      how == Search::kFirst
          ? h->manager->BuildPageFirst(code, keyword, text, flatten, &h->saved, error)
          : h->manager->BuildPageNext(code, keyword, text, flatten, &h->saved, error);
  if (page == nullptr) return false;
  h->page.reset(page);
  h->element = page;
  if (how != Search::kNext) {
    h->tableSelected = false;
    if (tableNumber != 0) {
      unsigned position = 0;
      // Only the page just found is looked at: when it lacks the table, the call fails and does
      // not go on to a later page.
      PrintQ_Base* table = page->GetFirstChild(kPqTable, tableNumber, &position);
      if (table == nullptr) {
        DropPage(h);
        return false;
      }
      h->table = table;
      h->element = table;
      h->tableSelected = true;
    }
  }
  if (code[0] == '*') {
    const int packed = page->GetKeyword();
    // A code with '*' does not name the form, so the page's own keyword supplies it: the bytes of
    // the int are copied as characters, and the fourth gives way to the NUL.
    std::memcpy(h->formCode, &packed, 4);
    h->formCode[3] = '\0';
  } else {
    std::strncpy(h->formCode, code, 4);
    h->formCode[4] = '\0';
  }
  return true;
}

// SeekPageNext leaves tableSelected as it was, but DropPage has nulled table, so rows are refused
// until another search chooses a table.
bool TableRowsOk(PQPageRdr* h) {
  return h->table != nullptr && h->tableSelected && h->table->GetType() == kPqTable;
}

}  // namespace

// ----- handles

KVW_C_API PQPageRdr* KVWFlat_GetPQPageRdrHandle(void) { return new (std::nothrow) PQPageRdr(); }

KVW_C_API void KVWFlat_ReleasePQPageRdrHandle(PQPageRdr* handle) {
  if (handle == nullptr) return;
  DropPage(handle);
  handle->manager.reset();
  handle->family.reset();
  delete handle;
}

// ----- starting a client

KVW_C_API bool KVWFlat_PQPageRdr_StartClient(PQPageRdr* handle, int32_t fileNumber,
                                             int32_t memberId, int taxYear, int* error) {
  return KVWFlat_PQPageRdr_StartClientEx(handle, fileNumber, memberId, 0, taxYear, error);
}

KVW_C_API bool KVWFlat_PQPageRdr_StartClientEx(PQPageRdr* handle, int32_t fileNumber,
                                               int32_t memberId, int selector, int taxYear,
                                               int* error) {
  return Guarded([&] {
    int local = 0;
    // Gives Load a place to write its code when the caller passes no pointer.
    if (error == nullptr) error = &local;
    if (handle == nullptr) return false;
    ForgetClient(handle);
    // A family of a file opened by path keeps that container: it is replaced.
    CFamFile* family = handle->family.get();
    if (family != nullptr && family->GetKVFile() != nullptr && family->GetKVFile()->IsPinned()) {
      handle->family.reset();
    }
    if (!handle->family) {
      handle->family.reset(new (std::nothrow) CFamFile(fileNumber, taxYear, 0, false));
      if (!handle->family) return false;
    }
    // Read anew at every start: a family loaded before may hold old records.
    if (!handle->family->Load(fileNumber, taxYear, true, error)) return false;
    return StartMember(handle, memberId, selector);
  });
}

KVW_C_API bool KVWFlat_PQPageRdr_StartClient_File(PQPageRdr* handle, const char* path,
                                                  int32_t memberId, int selector, int taxYear,
                                                  int) {
  return Guarded([&] {
    if (handle == nullptr) return false;
    ForgetClient(handle);
    // The path enters through the constructor, so each start by path needs a new family.
    handle->family.reset();
    if (path == nullptr) return false;
    handle->family.reset(new (std::nothrow) CFamFile(path, taxYear));
    if (!handle->family || handle->family->GetKVFile() == nullptr) return false;
    // The pin tells a later StartClientEx to build a new family and not to load into this one. It
    // is set before the file is read, so it holds even when reading fails.
    handle->family->GetKVFile()->SetPinned(1);
    if (!handle->family->InitializeFromFile(false)) return false;
    return StartMember(handle, memberId, selector);
  });
}

// ----- pages

KVW_C_API bool KVWFlat_PQPageRdr_SeekPage(PQPageRdr* handle, const char* pageCode, int keyword,
                                          const char* text, int* error) {
  return KVWFlat_PQPageRdr_SeekPageFirst(handle, pageCode, keyword, text, error);
}

KVW_C_API bool KVWFlat_PQPageRdr_SeekPageFirst(PQPageRdr* handle, const char* pageCode, int keyword,
                                               const char* text, int* error) {
  return Guarded([&] { return SeekPage(handle, pageCode, keyword, text, error, Search::kFirst); });
}

KVW_C_API bool KVWFlat_PQPageRdr_SeekPageNext(PQPageRdr* handle, const char* pageCode, int keyword,
                                              const char* text, int* error) {
  return Guarded([&] { return SeekPage(handle, pageCode, keyword, text, error, Search::kNext); });
}

KVW_C_API bool KVWFlat_PQPageRdr_SeekPageTableNext(PQPageRdr* handle, const char* pageCode,
                                                   int keyword, const char* text, int* error) {
  return Guarded(
      [&] { return SeekPage(handle, pageCode, keyword, text, error, Search::kTableNext); });
}

KVW_C_API bool KVWFlat_PQPageRdr_SeekRowFirst(PQPageRdr* handle, const int* columns, int count,
                                              int) {
  return Guarded([&] {
    if (handle == nullptr) return false;
    handle->element = nullptr;
    if (!TableRowsOk(handle) || count < 0) return false;
    // Regrouping must come before the first row is fetched, because SeekRowNext continues from the
    // rowPosition set on the regrouped rows.
    static_cast<PrintQ_Table*>(handle->table)->SplitRows(columns, count);
    handle->element = handle->table->GetFirstChild(kPqRow, 0, &handle->rowPosition);
    return handle->element != nullptr;
  });
}

KVW_C_API bool KVWFlat_PQPageRdr_SeekRowNext(PQPageRdr* handle, int) {
  if (handle == nullptr) return false;
  // Past the last row the element stays null and does not fall back to the table or page; reading
  // their fields again takes a new search.
  handle->element = nullptr;
  if (!TableRowsOk(handle)) return false;
  handle->element = handle->table->GetNextChild(kPqRow, 0, &handle->rowPosition);
  return handle->element != nullptr;
}

// ----- fields

KVW_C_API bool KVWFlat_PQPageRdr_GetField(PQPageRdr* handle, int keyword, char* out, int length,
                                          bool sum) {
  return Guarded([&] {
    if (!OutputOk(out, length) || handle == nullptr) return false;
    if (!handle->manager || handle->element == nullptr) return false;
    // Needs length 4 or more for three characters and the NUL; with less, -1 is looked up like any
    // other keyword. This comes before the sum test, so sum has no effect on it.
    if (keyword == -1 && length > 3) {
      CopyOut(std::string(handle->formCode, strnlen(handle->formCode, 3)).c_str(), out, length);
      return true;
    }
    if (sum) return handle->element->GetSum(keyword, out, length);
    unsigned position = 0;
    PrintQ_Base* field = handle->element->GetFirstChild(kPqField, keyword, &position);
    if (field == nullptr) return false;
    CopyOut(field->GetText(), out, length);
    return true;
  });
}

KVW_C_API bool KVWFlat_PQPageRdr_GetFieldAndType(PQPageRdr* handle, int keyword, char* out,
                                                 int length, int* type) {
  return Guarded([&] {
    // type is required but written only on success, so it must not be read after false. Keyword -1
    // has no special meaning here.
    if (!OutputOk(out, length) || handle == nullptr || type == nullptr) return false;
    if (!handle->manager || handle->element == nullptr) return false;
    unsigned position = 0;
    PrintQ_Base* field = handle->element->GetFirstChild(kPqField, keyword, &position);
    if (field == nullptr) return false;
    CopyOut(field->GetText(), out, length);
    *type = field->GetCode();
    return true;
  });
}

// ----- keyword data

namespace {

// Fetched again for each call and not kept, because every start replaces the manager it comes
// from.
PrintKwSource* KwSourceOf(PQPageRdr* h) {
  return h != nullptr && h->manager ? h->manager->GetKwSource() : nullptr;
}

}  // namespace

KVW_C_API bool KVWFlat_PQPageRdr_GetKeywordData(PQPageRdr* handle, const PrintKwQuery_t* query,
                                                char* out, int length) {
  return Guarded([&] {
    if (!OutputOk(out, length)) return false;
    PrintKwSource* kw = KwSourceOf(handle);
    return kw != nullptr && kw->GetKeywordData(query, out, length);
  });
}

// The position belongs to the caller; the handle stores nothing about this walk, and page and row
// stay as they are.
KVW_C_API bool KVWFlat_PQPageRdr_GetKeywordDataFirst(PQPageRdr* handle, int keywordAndInstance,
                                                     char* out, int length, int* position) {
  return Guarded([&] {
    if (!OutputOk(out, length)) return false;
    PrintKwSource* kw = KwSourceOf(handle);
    return kw != nullptr && kw->GetKeywordDataFirst(keywordAndInstance, out, length, position);
  });
}

KVW_C_API bool KVWFlat_PQPageRdr_GetKeywordDataNext(PQPageRdr* handle, int keywordAndInstance,
                                                    char* out, int length, int* position) {
  return Guarded([&] {
    if (!OutputOk(out, length)) return false;
    PrintKwSource* kw = KwSourceOf(handle);
    return kw != nullptr && kw->GetKeywordDataNext(keywordAndInstance, out, length, position);
  });
}

KVW_C_API bool KVWFlat_PQPageRdr_GetQKeywordDataFirst(PQPageRdr* handle,
                                                      const PrintKwQuery_t* query, char* out,
                                                      int length, int* position) {
  return Guarded([&] {
    // Here a null position is refused before the source is asked.
    if (!OutputOk(out, length) || position == nullptr) return false;
    PrintKwSource* kw = KwSourceOf(handle);
    return kw != nullptr && kw->GetQKeywordDataFirst(query, out, length, position);
  });
}

KVW_C_API bool KVWFlat_PQPageRdr_GetQKeywordDataNext(PQPageRdr* handle, const PrintKwQuery_t* query,
                                                     char* out, int length, int* position) {
  return Guarded([&] {
    if (!OutputOk(out, length)) return false;
    PrintKwSource* kw = KwSourceOf(handle);
    return kw != nullptr && kw->GetQKeywordDataNext(query, out, length, position);
  });
}

KVW_C_API bool KVWFlat_PQPageRdr_GetSystemData(PQPageRdr* handle, int item, char* out, int length) {
  return Guarded([&] {
    // No page is needed, so this works right after a start.
    if (!OutputOk(out, length) || handle == nullptr || handle->member == nullptr ||
        !handle->manager) {
      return false;
    }
    char text[64];
    if (!kvw::pq::SystemDataText(item, length, handle->member, handle->family.get(),
                                 handle->manager.get(), text)) {
      return false;
    }
    // A text that does not fit is not delivered in part.
    if (std::strlen(text) < static_cast<size_t>(length)) CopyOut(text, out, length);
    return true;
  });
}
