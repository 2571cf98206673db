// What the floors of the family file benchmarks share: the file opened as the
// container opens it for every operation (exclusive, written through).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/env.h"

namespace kvw::bench {

inline std::unique_ptr<platform::File> OpenLikeTheContainer(const std::string& path) {
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  o.write_through = true;
  std::unique_ptr<platform::File> f;
  if (!platform::Env::Default()->OpenFile(path, o, &f).ok()) std::abort();
  return f;
}

}  // namespace kvw::bench
