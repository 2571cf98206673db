// The family file manager's part of the library's initialisation and close.
// KVFlat_Init and KVFlat_Close call these in their order among the managers.
#pragma once

namespace kvw::flat {

// Creates and initialises g_pCFamFileMgr for root, tax type and year when
// there is none (which also prepares the family file directory for them);
// false when it cannot be made or refuses the tax type. One that exists stays.
bool CreateFamilyFileManager(const char* root, int taxType, int year);
// Deletes the manager made here, with the family files it keeps.
void DeleteFamilyFileManager();

}  // namespace kvw::flat
