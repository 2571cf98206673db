// The family file manager's part of the library's initialisation and close.
// KVFlat_Init and KVFlat_Close call these in their order among the managers.
#pragma once

namespace kvw::flat {

// Creates and initialises g_pCFamFileMgr for root, tax type and year when
// there is none (which also prepares the family file directory for them),
// and sends the manager's audit events to the audit log; false when it
// cannot be made or refuses its settings (it is then not kept). One that
// exists stays.
bool CreateFamilyFileManager(const char* root, int taxType, int year);
// Deletes the manager made here, with the family files it keeps; one the
// caller set is only let go.
void DeleteFamilyFileManager();

}  // namespace kvw::flat
