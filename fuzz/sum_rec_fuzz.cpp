// Arbitrary bytes as a stored summary form and as a summary file slot: never
// a read or write outside the buffers, and a loaded record serializes and
// loads back to itself.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void RoundTrip(const CSumRec& loaded) {
  std::vector<uint8_t> stored(694);
  unsigned length = 0;
  Check(loaded.Serialize(stored.data(), static_cast<unsigned>(stored.size()), &length));
  Check(length >= 68 && length <= 676);
  if (length == 676) return;  // full: the last text may have been cut
  CSumRec again;
  Check(again.Load(stored.data(), length + 18));
  SumRec_t a = *loaded.GetSumRec();
  SumRec_t b = *again.GetSumRec();
  a.flags &= ~kvw::kSumTextLenMask;
  b.flags &= ~kvw::kSumTextLenMask;
  Check(std::memcmp(&a, &b, sizeof a) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Encrypt scrambler;
  static const bool keyed = [] {
    const unsigned char key[] = {0x21, 0x7F, 0x80, 0x03, 0xD5};
    return scrambler.SetKey(key, sizeof key);
  }();
  if (size == 0 || !keyed) return 0;
  kvw::Ctx().taxType = 1 + data[0] % 4;
  g_pCEncrypt = (data[0] & 0x80) != 0 ? &scrambler : nullptr;
  // Exact-size heap copies, so that the sanitizer sees any access past the end.
  std::vector<uint8_t> form(data + 1, data + size);
  CSumRec rec;
  Check(rec.Load(form.data(), static_cast<unsigned>(form.size())));
  RoundTrip(rec);

  std::vector<uint8_t> slot(data + 1, data + size);
  CSumRec fromSlot;
  int error = 0;
  if (kvw::DecodeSumSlot(slot.data(), slot.size(), &fromSlot, &error)) RoundTrip(fromSlot);
  return 0;
}
