// Parses arbitrary bytes as a paragraph record and writes it back: the parser
// must stay inside the record whatever its lengths say, what it accepted must
// serialize into exactly the announced size, every text must come back whole
// (as long as the record holds it), and parsing what was written must give
// the same record again without marking anything changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "member/bytes.h"
#include "member/mem_rec_para.h"

namespace {

std::vector<uint8_t> Serialized(CMemRecParaMgr& m) {
  const unsigned want = m.GetSerializeLength();
  std::vector<uint8_t> out(want + 18);
  unsigned got = 0;
  if (!m.Serialize(out.data(), static_cast<unsigned>(out.size()), &got)) std::abort();
  if (want != 0 && got != want) std::abort();
  out.resize(got);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMemRecParaMgr m(nullptr, 7, 0);
  // An exactly sized copy, so any read past the record is caught.
  std::vector<uint8_t> record(data, data + size);
  const bool parsed = m.Set(record.data(), static_cast<unsigned>(record.size()), false);
  if (parsed && m.IsDirty()) std::abort();
  const std::vector<uint8_t> out = Serialized(m);
  unsigned pos = 0;
  size_t at = 0;
  char line[17];
  for (CPara* p = m.GetFirst(&pos); p != nullptr; p = m.GetNext(&pos)) {
    // Paragraphs are parsed in order from the start: each text is the stored one.
    const unsigned stored = kvw::bytes::GetU16(record.data() + at + 102);
    if (p->GetTextLength() != stored ||
        (stored != 0 && std::memcmp(p->GetText(), record.data() + at + 104, stored) != 0)) {
      std::abort();
    }
    at += 106 + stored;
    int cursor = 0;
    for (bool ok = p->GetFirstLine(line, sizeof line, &cursor); ok;
         ok = p->GetNextLine(line, sizeof line, &cursor)) {
    }
    p->GetSaveLine(line, sizeof line);
  }
  if (!parsed || out.size() <= 18) return 0;
  CMemRecParaMgr again(nullptr, 7, 0);
  if (!again.Set(out.data() + 18, static_cast<unsigned>(out.size() - 18), false)) std::abort();
  if (Serialized(again) != out || again.IsDirty()) std::abort();
  return 0;
}
