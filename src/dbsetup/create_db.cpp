/*
 * Hands both calls to the record-manager layer; the master call fixes kind and format.
 */
#include "dbsetup/create_db.h"

int KVFlat_CreateDB(const char* path, int kind, int format, int keep) {
  return kvw::recmgr::CreateDatabaseFile(path, kind, format, keep);
}

int KVFlat_CreateMasterDB(const char* path, int keep) { return KVFlat_CreateDB(path, 1, 2, keep); }
