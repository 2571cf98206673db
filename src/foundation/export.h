// Visibility of the library's public surface: exported names are marked
// KVW_API (defined with the public header, kvwflat/kvwflat.h); everything
// else stays inside libkvwflat.so / kvwflat.dll.
#pragma once

#include "kvwflat/kvwflat.h"

// The flat functions: C linkage, the default C calling convention, undecorated names.
#define KVW_C_API extern "C" KVW_API
