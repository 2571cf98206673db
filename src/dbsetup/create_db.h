// Creation of empty database files: the client master database and the e-file
// database, in the external record manager's format or in the own engine's,
// with the key layout and the "NORDA" collating sequence the client database
// relies on. The buffers and the create itself live with the record-manager
// layer (recmgr/create_file.h), whose file conversions create their targets
// the same way.
#pragma once

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"
#include "recmgr/create_file.h"

namespace kvw::dbsetup {

using recmgr::ClientMasterCreateBuffer;
using recmgr::CreateBuffer;
using recmgr::EFileCreateBuffer;
using recmgr::kCreateBufferLength;
using recmgr::kKindClientMaster;
using recmgr::kKindEFile;
using recmgr::NordaTable;

}  // namespace kvw::dbsetup

// Creates an empty database file at path: kind 1 (client master database) or
// 41 (e-file database); format 2 (external record manager) or 4 (own engine)
// chooses where the Create goes; keep != 0 refuses to replace an existing
// file (59). Returns the record manager's status, -1 for a bad kind, format
// or path (nothing created).
KVW_C_API int KVFlat_CreateDB(const char* path, int kind, int format, int keep);
// The client master database in the external record manager's format.
KVW_C_API int KVFlat_CreateMasterDB(const char* path, int keep);
