/*
 * Copies strings into the C heap, compares ASCII text without regard to case, and converts text to
 * and from its escaped XML form. AppendEscaped chooses by the next characters and the place of
 * use, while Unescape works from a table in a single pass.
 */
#include "xml/xml_text.h"

#include <cstdlib>
#include <cstring>

namespace kvw::xml {
namespace {

// Independent of the locale; bytes outside A to Z, including those above 127, stay as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Reference {
  std::string_view text;
  char ch;
};
constexpr Reference kReferences[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&#92;", '\\'}};

}  // namespace

char* DupString(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

char* DupString(const char* text) {
  return text == nullptr ? nullptr : DupString(std::string_view(text));
}

bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (Lower(*text) != Lower(*prefix)) return false;  // also stops at text's end
  }
  return true;
}

WorkCounters& Work() {
  // Created on first use and shared by all threads, which is why the members are atomic.
  static WorkCounters counters;
  return counters;
}

void AppendEscaped(std::string* out, const char* text, bool in_value) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '&':
        if (p[1] == '#' || StartsWithNoCase(p, "&nbsp;")) {
          out->push_back('&');
        } else {
          out->append("&amp;");
        }
        break;
      case '"':
        out->append(in_value ? "&quot;" : "\"");
        break;
      case '\\':
        out->append(in_value && p[1] == '\0' ? "&#92;" : "\\");
        break;
      default:
        out->push_back(*p);
    }
  }
}

// Decoded characters are not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text, i, amp - i);
    i = amp + 1;
    // Without a match the "&" itself is kept and the search resumes right after it.
    char decoded = '&';
    for (const Reference& r : kReferences) {
      if (text.substr(amp).starts_with(r.text)) {
        decoded = r.ch;
        i = amp + r.text.size();
        break;
      }
    }
    out.push_back(decoded);
  }
  out.append(text, i);
  return out;
}

}  // namespace kvw::xml
