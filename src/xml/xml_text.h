// Text helpers shared by the XML node, its parser and its writer.
#pragma once

#include <cstddef>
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

// Appends text to out with "<", ">" and "&" (and '"' when quote is set) written
// as references; an "&" before "#" or starting "&nbsp;" is kept as it stands.
void AppendEscaped(std::string* out, const char* text, bool quote);
// Decodes "&lt;", "&gt;", "&amp;" and "&quot;" (the references AppendEscaped
// writes) and keeps everything else.
std::string Unescape(std::string_view text);

}  // namespace kvw::xml
