// Recognition of record-manager files by their first bytes: which engine
// serves a file is decided from this when the file is opened.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "recmgr/service_function.h"

// Format code of a file (kFormat... in service_function.h); *size (if given) the file size
// or 0, *version (if given) the word at offset 8 when the format is known, else 0.
// True when the first 10 bytes could be read.
KVW_API bool cbtrvFileFormat(const char* path, int* format, uint32_t* size, uint16_t* version);
