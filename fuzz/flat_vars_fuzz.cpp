// The variables' text logic. Raw bytes as a record: reading and setting never
// read past the text and keep it within the record. Entries built from the
// input (names and values without quotes, text between them without '<'):
// a value set reads back, and every other variable keeps its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "flatapi/flat_vars.h"

namespace {

using kvw::vars::GetValue;
using kvw::vars::SetValue;

std::string Take(const uint8_t*& p, const uint8_t* end, size_t max, bool noQuote, bool noOpen) {
  std::string s;
  size_t n = p < end ? *p++ % (max + 1) : 0;
  while (n-- > 0 && p < end) {
    char c = static_cast<char>(*p++);
    if ((noQuote && (c == '"' || c == '/' || c == '\0')) || (noOpen && c == '<')) c = 'q';
    s.push_back(c);
  }
  return s;
}

std::string Read(const std::string& text, const std::string& name) {
  std::vector<char> out(kvw::vars::kMaxValue + 1);
  int r = GetValue(text, name, out.data(), out.size());
  if (r == -2) return "<none>";
  if (r != 1) std::abort();
  return out.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  if (data[0] & 1) {
    // A raw record, exactly sized, and a name and value from its first bytes.
    std::string name = Take(p, end, 40, false, false);
    std::string value = Take(p, end, 40, false, false);
    std::vector<char> record(p, end);
    std::string_view text = kvw::vars::TextOf(record.data(), record.size());
    std::vector<char> out(1 + data[0] % 64);
    GetValue(text, name, out.data(), out.size());
    std::string next(text);
    if (SetValue(&next, name, value) == 1 && next.size() + 1 >= kvw::vars::kWorkSize) std::abort();
    return 0;
  }
  std::map<std::string, std::string> expected;
  std::string text;
  while (p < end && expected.size() < 20) {
    std::string junk = Take(p, end, 8, false, true);
    std::string name = Take(p, end, 6, true, false);
    std::string value = Take(p, end, 12, true, false);
    if (expected.count(name) != 0) continue;
    text += junk + "<VAR name=\"" + name + "\" value=\"" + value + "\"/> ";
    expected[name] = value;
  }
  std::string name = Take(p, end, 6, true, false);
  std::string value = Take(p, end, 12, true, false);
  if (SetValue(&text, name, value) != 1) std::abort();
  if (value.empty()) {
    expected.erase(name);
  } else {
    expected[name] = value;
  }
  for (const auto& [n, v] : expected) {
    if (Read(text, n) != v) std::abort();
  }
  if (value.empty() && Read(text, name) != "<none>") std::abort();
  return 0;
}
