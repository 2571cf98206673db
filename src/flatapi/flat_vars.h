// Variables: small named values a companion program keeps per member in its
// variables record (record 2, plan 0), a text of entries written like XML
// empty elements:  <VAR name="NAME" value="VALUE"/>  followed by a blank.
// The text logic works on a bounded text and never reads past it; the flat
// functions KVFlat_GetVarValue and KVFlat_SetVarValue put it over the record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvw::vars {

inline constexpr int kVarRecord = 2;
// The work buffer: the longest record the functions read, and the bound of
// the text with its NUL.
inline constexpr size_t kWorkSize = 65535;
inline constexpr size_t kMaxName = 32;
inline constexpr size_t kMaxValue = 20480;

// The record's bytes as text: up to the first NUL or the end of the bytes.
std::string_view TextOf(const char* bytes, size_t length);

// Checks of the setter, in its order: -5, -4, -8, -6, or 1. A null value is
// an empty one.
int CheckForSet(const char* name, const char* value);
// Checks of the getter: -8 (null or empty), -5, or 1.
int CheckForGet(const char* name);

// Copies the value of the first entry of that name into out (capacity bytes
// with the NUL): 1; -2 when there is none; -4 when it does not fit (out holds
// its first capacity - 1 characters; nothing for capacity 0).
int GetValue(std::string_view text, std::string_view name, char* out, size_t capacity);

// The text with the entry of that name removed (when it is whole: followed by
// "/>") and, for a non-empty value, the new entry appended. 1, or -7 when the
// text would no longer fit the record (*text is then unchanged).
int SetValue(std::string* text, std::string_view name, std::string_view value);

}  // namespace kvw::vars
