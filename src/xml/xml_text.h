// Text helpers shared by the XML node, its parser and its writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvw::xml {

// Copy in the C heap (the node's strings are freed with free); null for null.
char* DupString(const char* text);
char* DupString(std::string_view text);

// ASCII letter case is ignored, as for tags, names and idents.
bool EqualNoCase(const char* a, const char* b);
// True when text begins with prefix, ignoring case; text may be shorter.
bool StartsWithNoCase(const char* text, const char* prefix);

// Space, tab, carriage return or line feed.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends text to out with "<", ">" and "&" written as references; an "&"
// before "#" or starting "&nbsp;" is kept as it stands. For an attribute value
// (in_value) also '"', and a final backslash, which the parser would otherwise
// read together with the closing quote as a quote.
void AppendEscaped(std::string* out, const char* text, bool in_value);
// Decodes "&lt;", "&gt;", "&amp;", "&quot;" and "&#92;" (the references
// AppendEscaped writes) and keeps everything else.
std::string Unescape(std::string_view text);

// Work that could grow faster than the text on hostile input, counted so that
// tests can bound it: attribute names compared, and characters examined by
// the scans for tag names and comment ends.
struct WorkCounters {
  std::atomic<uint64_t> name_comparisons{0};
  std::atomic<uint64_t> scan_chars{0};
};
WorkCounters& Work();
inline void CountWork(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace kvw::xml
