// The external record manager: a library loaded on the first call, reached
// through its call entry, and the service function that adapts the call layer's
// 16-bit data length to the entry's 32-bit one.
//
// Which library: the name given to SetRecordManagerLibrary, else the value of
// the environment variable KVW_RECORD_MANAGER, else "wbtrv32.dll" on Windows;
// POSIX has no default. The call entry is the exported function "BTRCALL"
// (__stdcall on 32-bit Windows). When no library can be loaded, or it has no
// such entry, every call answers 20 (record manager inactive); a later call
// tries again only after the setting names another library.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/export.h"
#include "recmgr/service_function.h"

#if defined(_WIN32) && !defined(_WIN64)
#define KVW_RECORD_MANAGER_CC __stdcall
#else
#define KVW_RECORD_MANAGER_CC
#endif

namespace kvw::recmgr {

// The call entry: operation, position block, data buffer, data length (in/out),
// key buffer, key buffer length, key number; 0 or a status.
typedef int(KVW_RECORD_MANAGER_CC* RecordManagerEntry)(uint16_t operation, void* positionBlock,
                                                       void* data, uint32_t* dataLength,
                                                       void* keyBuffer, uint8_t keyLength,
                                                       int8_t keyNumber);

inline constexpr const char* kRecordManagerEntryName = "BTRCALL";
inline constexpr const char* kRecordManagerEnvVar = "KVW_RECORD_MANAGER";

// Names the library (a file name or path); null or empty returns to the
// environment variable and the default. Unloads a library loaded before, so it
// belongs before the first call (or between tests), never while files are open.
void SetRecordManagerLibrary(const char* name);

// The library the next load would try; empty when nothing is configured.
std::string RecordManagerLibrary();

}  // namespace kvw::recmgr

// Service function of the external record manager (key buffer length 255).
KVW_API int16_t BtrvServiceFunction(uint16_t operation, void* positionBlock, void* data,
                                    uint16_t* dataLength, void* keyBuffer, int16_t keyNumber);
