// The audit section's update on arbitrary stored bytes: it never reads past
// them, and it either leaves the section alone (a code, or a full section) or
// makes a stream that expands to what was there (a header when nothing was)
// followed by the new event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flatapi/audit_log.h"
#include "flatapi/flat_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvw::audit;
  if (size < 1) return 0;
  const bool exists = (data[0] & 1) != 0;
  const std::vector<uint8_t> stored(data + 1, data + size);
  const AuditEvent_t event = MakeEvent(data[0], 1234567, 1, 2, 3, "fuzz");
  std::vector<unsigned char> next;
  int code = AppendToSection(stored.data(), static_cast<unsigned>(stored.size()), exists, event,
                             1234567, &next);
  if (code != 0 || next.empty()) {
    if (!next.empty()) std::abort();
    return 0;
  }
  std::vector<unsigned char> before(kSectionLimit);
  unsigned used = 0;
  if (exists && kvw::flat::ExpandWhole(stored.data(), static_cast<unsigned>(stored.size()),
                                       before.data(), kSectionLimit, &used) != 0) {
    std::abort();  // an unreadable section must stay as it was
  }
  if (used == 0) {
    AuditEvent_t header = MakeHeader(1234567);
    std::memcpy(before.data(), &header, kEventSize);
    used = kEventSize;
  }
  std::vector<unsigned char> after(kSectionLimit);
  unsigned length = 0;
  if (kvw::flat::ExpandWhole(next.data(), static_cast<unsigned>(next.size()), after.data(),
                             kSectionLimit, &length) != 0 ||
      length != used + kEventSize || std::memcmp(after.data(), before.data(), used) != 0 ||
      std::memcmp(after.data() + used, &event, kEventSize) != 0) {
    std::abort();
  }
  return 0;
}
