// Arbitrary bytes as the buffers of a print queue (with a paragraph record):
// decoding must end, every text must be terminated within 269 characters, and
// a seek to any position Tell gave must decode the same element again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/printq_fuzz_support.h"
#include "member/mem_rec_para.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvw::fuzz::SilenceOutput();
  kvw::fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  auto records = kvw::fuzz::Records(in);
  CMemRecParaMgr* paragraphs = nullptr;
  if ((flags & 1) != 0) {
    paragraphs = new CMemRecParaMgr(nullptr, 7, 0);
    std::vector<uint8_t> para = in.Bytes(in.U16());
    paragraphs->Set(para.data(), static_cast<unsigned>(para.size()), false);
  }
  PrintRecMgr m(std::make_unique<kvw::fuzz::BufferRecords>(std::move(records)), paragraphs, 0,
                1 + (flags >> 1) % 4, 2019 + (flags >> 3) % 2, (flags & 0x40) != 0);
  PrintElem_t e{};
  PrintElem_t again{};
  // Every element takes at least a byte, or is a paragraph line: a bounded number.
  for (int n = 0; n < 2000000; ++n) {
    const bool line = m.InParagraph();
    const PrintPos_t at = m.Tell();
    if (!m.NextElement(&e)) return 0;
    if (std::memchr(e.text, 0, 270) == nullptr) std::abort();
    if (std::strlen(e.text) > 269) std::abort();
    if (line || n % 3 != 0) continue;
    // A page start leaves the keyword as it was: both copies start alike.
    again.keyword = e.keyword;
    if (!m.Seek(at) || !m.NextElement(&again)) std::abort();
    if (again.code != e.code || again.keyword != e.keyword ||
        std::strcmp(again.text, e.text) != 0 || again.position != e.position ||
        again.buffer != e.buffer) {
      std::abort();
    }
  }
  std::abort();  // the stream never ended
}
