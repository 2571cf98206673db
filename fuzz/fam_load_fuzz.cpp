// Arbitrary bytes as a family record: loading must never read outside the
// buffer, and whatever family it yields must write out a record that loads
// back with every member. (Members numbered 0 behind a numbered first one are
// renumbered on the way, so the record settles after one more round.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "family/fam.h"
#include "foundation/context.h"

namespace {

std::vector<uint8_t> Record(CFam& fam) {
  std::vector<uint8_t> out(fam.GetSerializeLength());
  unsigned length = 0;
  if (!fam.Serialize(out.data(), static_cast<unsigned>(out.size()), &length, nullptr)) std::abort();
  out.resize(length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that any read past the input is caught.
  std::vector<uint8_t> input(data, data + size);
  CFam fam;
  unsigned used = 0;
  bool loaded = fam.Load(input.data(), static_cast<unsigned>(input.size()), &used);
  if (used > size) std::abort();
  if (!loaded) return 0;
  if (fam.GetMemberCount(true) == 0) std::abort();
  std::vector<uint8_t> first = Record(fam);
  CFam again;
  if (!again.Load(first.data(), static_cast<unsigned>(first.size()), &used)) std::abort();
  if (again.GetMemberCount(true) != fam.GetMemberCount(true)) std::abort();
  std::vector<uint8_t> second = Record(again);
  CFam third;
  if (!third.Load(second.data(), static_cast<unsigned>(second.size()), &used)) std::abort();
  if (Record(third) != second) std::abort();
  return 0;
}
