// Creation of empty database files: the client master database and the e-file
// database, in the external record manager's format or in the own engine's,
// with the key layout and the "NORDA" collating sequence the client database
// relies on. The create buffers are fixed: key order in existing files
// depends on every byte of them. KVFlat_CreateDB (dbsetup/create_db.h) is the
// exported form; the conversions of record-manager files create their
// targets here too.
#pragma once

#include <array>
#include <cstdint>

namespace kvw::recmgr {

inline constexpr unsigned kCreateBufferLength = 1616;
using CreateBuffer = std::array<uint8_t, kCreateBufferLength>;

// Database kinds a create accepts.
inline constexpr int kKindClientMaster = 1;
inline constexpr int kKindEFile = 41;

// The 256-byte "NORDA" table: every byte to itself, except a-z to A-Z and the
// accented letters of the DOS and Windows Latin-1 code pages to plain
// capitals (as listed, unevenly: 241 folds to N, 209 stays itself).
const std::array<uint8_t, 256>& NordaTable();

// The Create buffer of the client master database (record length 90, nine
// keys, sequence key 9, the "NORDA" sequence) and of the e-file database
// (record length 32, three keys, sequence key 1, no collating sequence).
const CreateBuffer& ClientMasterCreateBuffer();
const CreateBuffer& EFileCreateBuffer();

// Creates an empty database file at path: kind 1 or 41; format 2 (external
// record manager) or 4 (own engine) chooses where the Create goes; keep != 0
// refuses to replace an existing file (59). The record manager's status, -1
// for a bad kind, format or path (nothing created).
int CreateDatabaseFile(const char* path, int kind, int format, int keep);

}  // namespace kvw::recmgr
