// The client lock file of a tax type as kvw reads it: opened as the lock
// manager opens it to read (exclusively, read-only, with its five attempts),
// its 12-byte records, and whether each holder runs an instance of the
// application (the lock manager's own test: a settings file held open).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvw/kvw_tool.h"

namespace kvw::tool {

struct ClientLock {
  int32_t clientId = 0;
  std::string user;  // up to 4 characters as stored, trailing blanks and zeros dropped
  int32_t time = 0;
  bool running = false;
  std::string instance;  // the running instance's description
};

struct ClientLockFile {
  std::string path;
  bool present = false;
  bool busy = false;  // held by another process through every attempt
  uint64_t size = 0;
  std::vector<ClientLock> locks;
  std::vector<std::string> problems;
};

// Reads the lock file of the tax type; the process context must name the root
// and tax type (UseTaxType), as the holder test reads settings files there.
ClientLockFile ReadClientLocks(const std::string& root, int taxType);

}  // namespace kvw::tool
