#include "flatapi/flat_managers.h"

#include "family/kv_file_dir.h"

namespace kvw::flat {

// The family file manager is not part of the library yet: until it is, the
// initialisation does what the manager's own initialisation does for the
// rest of the library (the family file directory) and refuses what it would
// refuse (a tax type outside 1..4).
bool CreateFamilyFileManager(const char* root, int taxType, int) {
  if (g_pCKVFileDir != nullptr) g_pCKVFileDir->Init(root, taxType);
  return taxType >= 1 && taxType <= 4;
}

void DeleteFamilyFileManager() {}

}  // namespace kvw::flat
