/*
 * Works on path text alone, without asking the file system; both split functions cut at the one
 * position that LastSep finds.
 */
#include "platform/path.h"

namespace kvw::platform {

bool IsPathSep(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  // An empty a gets no separator, so joining it with x gives the relative x, not a path from the
  // root.
  if (!out.empty() && !IsPathSep(out.back())) out.push_back(kPathSep);
  out.append(b);
  return out;
}

static size_t LastSep(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsPathSep(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

std::string BaseName(std::string_view path) {
  size_t pos = LastSep(path);
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string DirName(std::string_view path) {
  size_t pos = LastSep(path);
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos));
}

}  // namespace kvw::platform
