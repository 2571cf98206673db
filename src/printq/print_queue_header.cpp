// KVW_FLAT_GetPrintQueueHdr: the fixed header of a print queue for callers.
#include <cstring>

#include "kvwflat/kvwflat.h"
#include "printq/page_reader.h"
#include "printq/print_queue_format.h"

// Refused arguments leave *error at -1. The buffer is cleared before the selector and the length
// are checked, so a call refused for either still hands back zeros.
KVW_C_API bool KVW_FLAT_GetPrintQueueHdr(int32_t fileNumber, int32_t memberId, int selector,
                                         void* buffer, int length, unsigned* receivedLength,
                                         int* error) {
  namespace pq = kvw::pq;
  int local = 0;
  // Lets the code below write *error without testing for null.
  if (error == nullptr) error = &local;
  *error = -1;
  if (receivedLength != nullptr) *receivedLength = 0;
  if (buffer == nullptr || length <= 0 || receivedLength == nullptr) return false;
  std::memset(buffer, 0, static_cast<size_t>(length));
  int record = 0;
  int plan = 0;
  // Only the low byte of the selector counts: 258 acts as 2. Selector 0 and selector 30 read the
  // same record, plan 0 of the print queue.
  const auto s = static_cast<unsigned char>(selector);
  if (s <= 6) {
    record = pq::kPrintRecordBase;
    plan = s;
  } else if (s == 30 || s == 40 || s == 50) {
    record = s;
  } else {
    return false;
  }
  if (length != static_cast<int>(pq::kFixedHeader)) return false;
  *error = 0;
  // No exception may leave through the C interface.
  try {
    CFamFile* family = KVFlat_GetFamHandle(fileNumber, 0, 0, nullptr);
    if (family == nullptr) return false;
    const bool ok = KVFlat_GetRec(family, memberId, record, plan, buffer, pq::kFixedHeader,
                                  receivedLength, error) == 1;
    KVFlat_ReleaseFamHandle(family, 0, nullptr);
    return ok;
  } catch (...) {
    return false;
  }
}
