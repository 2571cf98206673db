// The one-keyword packages that ask the tax application to override a value:
// for an individual return, and for a corporation or trust return.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

// Builds the request into dest. CAUTION: when dest is null or too short the
// result is still true with *length_out 0; the request is in dest only when
// *length_out is not 0. False when the package could not be built.
KVW_C_API bool BuildT1OverrideRequest(int32_t client_id, int instance, const char* value,
                                      void* dest, unsigned dest_length, unsigned* length_out);
// As above, with the value in a group of its own instance.
KVW_C_API bool BuildT2_T3_OverrideRequest(int32_t client_id, int group_instance, int instance,
                                          const char* value, void* dest, unsigned dest_length,
                                          unsigned* length_out);
