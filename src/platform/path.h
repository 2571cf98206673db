// Path conventions of the host: the one place that knows the separator.
#pragma once

#include <string>
#include <string_view>

namespace kvw::platform {

#ifdef _WIN32
inline constexpr char kPathSep = '\\';
// What a text-mode stream of the host writes for a line break.
inline constexpr const char* kTextLineBreak = "\r\n";
#else
inline constexpr char kPathSep = '/';
inline constexpr const char* kTextLineBreak = "\n";
#endif

// True for the host separator (on Windows also '/').
bool IsPathSep(char c);

// a + separator + b, without doubling a separator already at the end of a.
std::string JoinPath(std::string_view a, std::string_view b);

// The part after the last separator (the whole text when there is none).
std::string BaseName(std::string_view path);

// The part before the last separator (empty when there is none).
std::string DirName(std::string_view path);

}  // namespace kvw::platform
