// Arbitrary bytes as a print queue, searched and read as element trees by a
// script of page searches, row splits, field reads and sums. The stream may be
// repeated to fill the buffers, so a search that rescans the queue (or a
// split that moves children one by one) runs into the time limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/printq_fuzz_support.h"
#include "printq/print_tree.h"

namespace {

void CheckText(const char* text) {
  if (text == nullptr) std::abort();
  (void)std::strlen(text);
}

// Visits the tree once, reading every element as the page reader does.
void Walk(PrintQ_Base* e, int depth) {
  if (depth > 4) std::abort();
  CheckText(e->GetText());
  char sum[32];
  e->GetSum(e->GetKeyword(), sum, sizeof sum);
  if (std::memchr(sum, 0, sizeof sum) == nullptr) std::abort();
  unsigned p = 0;
  for (PrintQ_Base* c = e->GetFirstChild(0, 0, &p); c != nullptr; c = e->GetNextChild(0, 0, &p)) {
    Walk(c, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvw::fuzz::SilenceOutput();
  kvw::fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  std::vector<uint8_t> script = in.Bytes(in.Byte());
  std::vector<std::vector<uint8_t>> records = kvw::fuzz::Records(in);
  if ((flags & 3) == 3 && !records.empty() && records[0].size() > 100) {
    // Ten buffers of about 16 KB, each the first one's stream repeated.
    const std::vector<uint8_t> header(records[0].begin(), records[0].begin() + 100);
    const std::vector<uint8_t> stream(records[0].begin() + 100, records[0].end());
    records.clear();
    for (int n = 0; n < 10; ++n) {
      std::vector<uint8_t> b = header;
      b[72] = 100;
      b[73] = 0;
      b[98] = n < 9 ? 1 : 0;
      while (b.size() + stream.size() < 16000) b.insert(b.end(), stream.begin(), stream.end());
      records.push_back(std::move(b));
    }
  }
  PrintRecMgr m(std::make_unique<kvw::fuzz::BufferRecords>(std::move(records)), nullptr, 0,
                1 + (flags >> 1) % 4, 2019 + (flags >> 3) % 2, false);
  kvw::fuzz::Input s(script.data(), script.size());
  std::unique_ptr<PrintQ_Page> page;
  PrintPos_t pos{};
  int error = 0;
  while (!s.Empty()) {
    const uint8_t op = s.Byte();
    char code[4] = {static_cast<char>(s.Byte()), static_cast<char>(s.Byte()),
                    static_cast<char>(s.Byte()), 0};
    if ((op & 0x10) != 0) code[0] = '*';
    const int keyword = (op & 0x20) != 0 ? s.U16() : 0;
    const std::string text = (op & 0x40) != 0 ? std::to_string(s.U16()) : std::string();
    const bool flatten = (op & 0x80) != 0;
    switch (op % 5) {
      case 0:
        page.reset(m.BuildPageFirst(code, keyword, text.c_str(), flatten, &pos, &error));
        break;
      case 1:
        page.reset(m.BuildPageNext(code, keyword, text.c_str(), flatten, &pos, &error));
        break;
      case 2: {
        // Every page of the code, as a walk with next searches does it.
        pos = {};
        for (int n = 0; n < 100000; ++n) {
          page.reset(m.BuildPageNext(code, keyword, nullptr, true, &pos, &error));
          if (!page) break;
        }
        break;
      }
      case 3: {
        if (!page) break;
        std::vector<int> columns;
        for (int n = s.Byte() % 8; n > 0; --n) columns.push_back(s.U16());
        unsigned p = 0;
        for (PrintQ_Base* t = page->GetFirstChild(kPqTable, 0, &p); t != nullptr;
             t = page->GetNextChild(kPqTable, 0, &p)) {
          static_cast<PrintQ_Table*>(t)->SplitRows(columns.data(),
                                                   static_cast<int>(columns.size()));
        }
        break;
      }
      default:
        if (page) Walk(page.get(), 0);
        break;
    }
  }
  return 0;
}
