// Feeds arbitrary bytes to the package reader and walks whatever it accepts:
// every record and its text must lie inside the data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dataupdate/package_reader.h"

namespace {

// The text ends inside its record. The reader's copy is private, so reads
// past it are left to the sanitizer to catch.
void CheckText(const KV_DataUpdateGroupHeader_s* h) {
  if (h->recordLength < 44) std::abort();
  const size_t room =
      static_cast<size_t>(h->recordLength) - offsetof(KV_DataUpdateGroupHeader_s, text);
  if (std::strlen(h->text) >= room) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Reading is linear in the data; a seed holds a package of 1,500 records
  // followed by 600 small packages.
  if (size > 1 << 24) return 0;
  cDataUpdateReader reader;
  reader.Load(data, static_cast<unsigned>(size));
  unsigned p = 0;
  for (cDataUpdatePackage* pkg = reader.GetFirstPackage(&p); pkg != nullptr;
       pkg = reader.GetNextPackage(&p)) {
    const auto* h = pkg->GetHeader();
    if (h->recordLength < 88 || std::strlen(h->label) > 38) std::abort();
    unsigned g = 0;
    for (cDataUpdateGroup* group = pkg->GetFirstGroup(&g); group != nullptr;
         group = pkg->GetNextGroup(&g)) {
      CheckText(group->GetHeader());
      unsigned k = 0;
      for (cDataUpdateKeyword* kw = group->GetFirstKeyword(&k); kw != nullptr;
           kw = group->GetNextKeyword(&k)) {
        CheckText(kw->GetHeader());
      }
    }
  }
  return 0;
}
