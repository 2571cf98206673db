// Arbitrary bytes as a member's permanent and yearly records, searched with
// plain and qualified keyword searches: searches end, and no output is
// written past its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/printq_fuzz_support.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "printq/print_kw_source.h"

namespace {

// Non-zero, so a terminator written one byte too far changes it, and a buffer that was never
// terminated holds no NUL.
constexpr char kCanary = 0x5A;

// An output of `length` bytes with a canary behind it.
struct Out {
  explicit Out(int n) : length(n), bytes(static_cast<size_t>(n) + 1, kCanary) {}
  char* data() { return bytes.data(); }
  // With length 0 only the canary byte exists, and the terminator is not asked for.
  void Check() const {
    if (bytes.back() != kCanary) std::abort();
    if (length > 0 && std::memchr(bytes.data(), 0, static_cast<size_t>(length)) == nullptr) {
      std::abort();
    }
  }
  int length;
  std::vector<char> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvw::fuzz::Input in(data, size);
  const int length = in.Byte() % 40;
  std::vector<uint8_t> script = in.Bytes(in.Byte());
  std::vector<uint8_t> perm = in.Bytes(in.U16());
  std::vector<uint8_t> yearly = in.Rest();
  CMemRecPerm permanent(nullptr, nullptr);
  // The result is ignored, so a record that Set refuses is searched all the same.
  permanent.Set(perm.data(), static_cast<unsigned>(perm.size()), false);
  CMemRec year(nullptr, 22, 0);
  year.Set(yearly.data(), static_cast<unsigned>(yearly.size()), false);
  PrintKwSource kw(perm.empty() ? nullptr : &permanent, yearly.empty() ? nullptr : &year);
  kvw::fuzz::Input s(script.data(), script.size());
  // No search finds more entries than the records hold.
  const int limit = static_cast<int>(perm.size() + yearly.size()) / 3 + 2;
  // Each pass takes at least the op byte, so the loop ends; operands past the script's end read as
  // 0.
  while (!s.Empty()) {
    const uint8_t op = s.Byte();
    const int keyword = s.U16();
    const int instance = s.Byte() % 4;
    int position = 0;
    if ((op & 1) == 0) {
      // A 16-bit keyword stays below 100000, so the two parts never overlap: keyword 9950 with
      // instance 2 gives 209950.
      const int k = keyword + 100000 * instance;
      Out out(length);
      int found = 0;
      for (bool ok = kw.GetKeywordDataFirst(k, out.data(), length, &position); ok;
           ok = kw.GetKeywordDataNext(k, out.data(), length, &position)) {
        out.Check();
        // Stops a search whose position does not advance: 30 record bytes give a limit of 12, and
        // the 13th hit aborts.
        if (++found > limit) std::abort();
      }
      // The call that found nothing must also have left a terminated text.
      out.Check();
    } else {
      // Braced initializers run left to right, which fixes the order in which script bytes fill
      // the fields.
      PrintKwQuery_t q{s.U16(), s.Byte() % 3, s.U16(),      s.Byte() % 3,
                       keyword, instance,     s.Byte() % 22};
      Out out(length);
      int found = 0;
      kw.GetKeywordData(&q, out.data(), length);
      out.Check();
      for (bool ok = kw.GetQKeywordDataFirst(&q, out.data(), length, &position); ok;
           ok = kw.GetQKeywordDataNext(&q, out.data(), length, &position)) {
        out.Check();
        if (++found > limit) std::abort();
      }
      out.Check();
    }
  }
  return 0;
}
