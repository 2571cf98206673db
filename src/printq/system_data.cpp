/*
 * Produces one display string per item number, drawing on the member's summary record, the family
 * file and the print-record manager. SystemDataText empties the output first and then fills it by
 * item; the helpers find a dated keyword entry, format a binary time and turn status bits into
 * words. A missing summary, family or dated entry leaves the text empty but still returns true, so
 * false means only that the item number is outside 1 to 15.
 */
#include "printq/system_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "family/family_file.h"
#include "foundation/date_text.h"
#include "member/fam_mem.h"
#include "printq/print_kw_source.h"
#include "printq/print_rec_mgr.h"
#include "printq/print_text.h"
#include "summary/status_bits.h"
#include "summary/sum_rec.h"

namespace kvw::pq {
namespace {

constexpr int kDateEntries = 12502;

// Why an entry of keyword 12502 is there: the number after its first word.
int EntryReason(const char* text) {
  // "05-03-2021 17 x" gives 17. Without a second word strtol gets an empty string and the result
  // is 0.
  const char* p = text;
  while (*p != '\0' && *p != ' ') ++p;
  return static_cast<int>(std::strtol(p, nullptr, 10));
}

// The first 12502 entry ("dd-mm-yyyy reason ...") that gives a date for the
// reason; false when none does. A text shorter than a date gives none.
bool DateEntry(PrintKwSource* kw, int reason, std::string* text) {
  if (kw == nullptr) return false;
  char entry[512];
  int position = 0;
  for (bool ok = kw->GetKeywordDataFirst(kDateEntries, entry, sizeof entry, &position); ok;
       ok = kw->GetKeywordDataNext(kDateEntries, entry, sizeof entry, &position)) {
    // The length test protects the callers, which cut the day at offset 0, the month at 3 and the
    // year at 6.
    if (std::strlen(entry) >= 10 && EntryReason(entry) == reason) {
      *text = entry;
      return true;
    }
  }
  return false;
}

// Writes 20 characters and a zero, so callers ask for a length above 20 first.
void DateTimeText(int32_t time, char* text) {
  char date[21];
  KVFlat_BinaryDateToYYYYDDMMHHMMSS(&time, date);
  std::memcpy(text, date, 20);
  text[20] = '\0';
}

}  // namespace

// The order of the tests ranks the answers: an acknowledgement wins over everything else, and bit
// 14 counts only while bit 6 is clear.
const char* StatusText(uint32_t status, int taxType) {
  if (GetStatusBit(11, status) != 0) return "Efile acknowledged";
  if (GetStatusBit(14, status) != 0 && GetStatusBit(6, status) == 0) return "Printed";
  if (taxType == 1 && GetStatusBit(3, status) != 0 && GetStatusBit(4, status) == 0) {
    return "No return needed";
  }
  return "WIP";
}

bool SystemDataText(int item, int length, CFamMemAllData* member, CFamFile* family,
                    PrintRecMgr* manager, char* text) {
  text[0] = '\0';
  if (item < 1 || item > 15) return false;
  const CSumRec* summary = member->GetCSummaryRec();
  const SumRec_t* s = summary != nullptr ? summary->GetSumRec() : nullptr;
  const int taxType = manager->GetTaxType();
  std::string date;
  switch (item) {
    case 1:
      if (length >= 5 && s != nullptr) {
        std::memcpy(text, s->acct, 4);
        text[4] = '\0';
      }
      return true;
    case 2:
      // The range check also keeps the letter lookup on P, C, T or S. File 100 of tax type 1 for
      // 2020 gives "100.P20".
      if (length >= 14 && family != nullptr && taxType >= 1 && taxType <= 4) {
        std::snprintf(text, 64, "%ld.%c%02d", static_cast<long>(family->GetFileId()),
                      "FPCTS"[taxType], family -> GetTaxYear() % 100);
      }
      return true;
    case 3:
      if (s != nullptr) std::snprintf(text, 64, "%s", StatusText(s->yearStatus, taxType));
      return true;
    case 4:
    case 5:
      if (length > 20 && s != nullptr) DateTimeText(item == 4 ? s->createTime : s->lastDate, text);
      return true;
    case 6:
    case 7:
    case 12:
      // Items 6, 7 and 12 look for reasons 3, 13 and 17. An entry starting "05-03-2021" becomes
      // "2021-03-05T00:00:00".
      if (DateEntry(manager->GetKwSource(), item == 6 ? 3 : item == 7 ? 13 : 17, &date)) {
        std::snprintf(text, 64, "%.4s-%.2s-%.2sT00:00:00", date.c_str() + 6, date.c_str() + 3,
                      date.c_str());
      }
      return true;
    case 8:
    case 14:
      std::snprintf(text, 64, "false");
      return true;
    case 9:
      FormatInteger(member->GetClientId(), text, 64);
      return true;
    case 10:
      if (family != nullptr) FormatInteger(family->GetTaxYear(), text, 64);
      return true;
    case 13:
      // The same entry as item 12, but the date stays in its stored dd-mm-yyyy order.
      if (DateEntry(manager->GetKwSource(), 17, &date))
        std::snprintf(text, 64, "%.10s", date.c_str());
      return true;
    case 15:
      if (length > 20) DateTimeText(manager->GetDate(), text);
      return true;
    default:  // 11: an empty text
      return true;
  }
}

}  // namespace kvw::pq
