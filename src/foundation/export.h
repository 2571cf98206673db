// Visibility of the library's public surface: exported names are marked
// KVW_API; everything else stays inside libkvwflat.so / kvwflat.dll.
#pragma once

#if defined(KVW_BUILDING)
#if defined(_WIN32)
#define KVW_API __declspec(dllexport)
#else
#define KVW_API __attribute__((visibility("default")))
#endif
#elif defined(KVW_STATIC) || !defined(_WIN32)
#define KVW_API
#else
#define KVW_API __declspec(dllimport)
#endif

// The flat functions: C linkage, the default C calling convention, undecorated names.
#define KVW_C_API extern "C" KVW_API
