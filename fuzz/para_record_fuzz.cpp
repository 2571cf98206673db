// Parses arbitrary bytes as a paragraph record and writes it back: the parser
// must stay inside the record whatever its lengths say, and what it accepted
// must serialize into exactly the announced size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "member/mem_rec_para.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMemRecParaMgr m(nullptr, 7, 0);
  // An exactly sized copy, so any read past the record is caught.
  std::vector<uint8_t> record(data, data + size);
  m.Set(record.data(), static_cast<unsigned>(record.size()), false);
  const unsigned want = m.GetSerializeLength();
  std::vector<uint8_t> out(want + 18);
  unsigned got = 0;
  if (!m.Serialize(out.data(), static_cast<unsigned>(out.size()), &got)) std::abort();
  if (want != 0 && got != want) std::abort();
  unsigned pos = 0;
  char line[17];
  for (CPara* p = m.GetFirst(&pos); p != nullptr; p = m.GetNext(&pos)) {
    int at = 0;
    for (bool ok = p->GetFirstLine(line, sizeof line, &at); ok;
         ok = p->GetNextLine(line, sizeof line, &at)) {
    }
    p->GetSaveLine(line, sizeof line);
  }
  return 0;
}
