/*
 * Gets or sets one named value by loading a member's whole variables record, working on it as text
 * and, for a set, storing the whole text again. The getter runs from CheckForGet through
 * KVFlat_GetRec and TextOf to GetValue; the setter runs from CheckForSet through GetMemberRecord
 * and TextOf to SetValue and ends in KVFlat_SetRec. Entries have no escapes, so the checks must
 * come before SetValue joins name and value into the text. Nothing is remembered between calls,
 * and the setter calls no commit itself.
 */
#include "flatapi/flat_vars.h"

#include <cstring>
#include <new>
#include <vector>

#include "flatapi/flat_frame.h"
#include "kvwflat/kvwflat.h"

namespace kvw::vars {
namespace {

constexpr std::string_view kPrefixStart = "<VAR name=\"";
constexpr std::string_view kPrefixEnd = "\" value=\"";
constexpr std::string_view kEntryEnd = "\"/> ";
constexpr std::string_view kClose = "/>";

// The quotes on both sides of the name belong to the prefix, so a search for A does not stop at an
// entry named AB.
std::string Prefix(std::string_view name) {
  std::string p;
  p.reserve(kPrefixStart.size() + name.size() + kPrefixEnd.size());
  p.append(kPrefixStart).append(name).append(kPrefixEnd);
  return p;
}

}  // namespace

// The view points into the caller's bytes and is valid only as long as they are.
std::string_view TextOf(const char* bytes, size_t length) {
  if (bytes == nullptr) return {};
  const void* nul = std::memchr(bytes, '\0', length);
  return {bytes,
          nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : length};
}

int CheckForSet(const char* name, const char* value) {
  // A null name is looked at first: its length cannot be taken.
  if (name == nullptr) return KVFLAT_VAR_NO_NAME;
  // Looking at 33 characters is enough to tell a name of 32 from a longer one, and an unterminated
  // name is not followed further.
  const size_t nameLength = strnlen(name, kMaxName + 1);
  if (nameLength > kMaxName) return KVFLAT_VAR_BAD_NAME_LEN;
  if (value == nullptr) value = "";
  const size_t valueLength = strnlen(value, kMaxValue + 1);
  if (valueLength > kMaxValue) return KVFLAT_VAR_TOO_LONG;
  std::string_view v(value, valueLength);
  // A quote would end the value early when it is read; a closing mark inside it would make
  // SetValue remove only part of the entry later.
  if (v.find('"') != v.npos || v.find(kClose) != v.npos) return KVFLAT_VAR_BAD_TEXT;
  // A quote in the name would end the entry's name early: another variable.
  if (std::memchr(name, '"', nameLength) != nullptr) return KVFLAT_VAR_BAD_TEXT;
  return 1;
}

int CheckForGet(const char* name) {
  if (name == nullptr || name[0] == '\0') return KVFLAT_VAR_NO_NAME;
  if (strnlen(name, kMaxName + 1) > kMaxName) return KVFLAT_VAR_BAD_NAME_LEN;
  return 1;
}

int GetValue(std::string_view text, std::string_view name, char* out, size_t capacity) {
  if (out != nullptr && capacity > 0) out[0] = '\0';
  const std::string prefix = Prefix(name);
  const size_t at = text.find(prefix);
  if (at == text.npos) return KVFLAT_VAR_NOT_FOUND;
  std::string_view value = text.substr(at + prefix.size());
  // Without a closing quote find gives npos, and substr then keeps everything to the end of the
  // text.
  value = value.substr(0, value.find('"'));
  if (out == nullptr || capacity == 0) return KVFLAT_VAR_TOO_LONG;
  // One byte is kept for the NUL: 12345 with capacity 4 gives 123 and the too-long result.
  const size_t n = std::min(value.size(), capacity - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return n < value.size() ? KVFLAT_VAR_TOO_LONG : 1;
}

int SetValue(std::string* text, std::string_view name, std::string_view value) {
  const std::string prefix = Prefix(name);
  // Works on a copy, so a refusal for lack of room leaves the caller's text as it was, with the
  // old entry still in it.
  std::string next = *text;
  const size_t at = next.find(prefix);
  if (at != next.npos) {
    const size_t close = next.find(kClose, at + prefix.size());
    if (close != next.npos) {
      size_t end = close + kClose.size();
      while (end < next.size() && next[end] == ' ') ++end;
      next.erase(at, end - at);
    }
  }
  if (!value.empty()) {
    const size_t entry = prefix.size() + value.size() + kEntryEnd.size();
    // The new text may have at most 65,532 characters, which leaves room for the NUL that the
    // setter stores with it.
    if (next.size() + entry + 2 >= kWorkSize) return KVFLAT_VAR_FULL;
    next.append(prefix).append(value).append(kEntryEnd);
  }
  *text = std::move(next);
  return 1;
}

}  // namespace kvw::vars

namespace vars = kvw::vars;

KVW_C_API int KVFlat_GetVarValue(CFamFile* handle, int32_t memberId, const char* name, char* buffer,
                                 int length) {
  // Emptied before anything can fail, so the early returns also leave an empty string.
  if (buffer != nullptr && length > 0) buffer[0] = '\0';
  std::vector<char> work;
  try {
    work.resize(vars::kWorkSize);
  } catch (const std::exception&) {
    return KVFLAT_VAR_NO_MEMORY;
  }
  int check = vars::CheckForGet(name);
  if (check != 1) return check;
  unsigned got = 0;
  int err = 0;
  int result = KVFlat_GetRec(handle, memberId, vars::kVarRecord, 0, work.data(),
                             static_cast<unsigned>(work.size()), &got, &err);
  if (result != 1) return result;
  // A negative length becomes capacity 0; cast directly it would turn into a huge size.
  return vars::GetValue(vars::TextOf(work.data(), got), name, buffer,
                        length > 0 ? static_cast<size_t>(length) : 0);
}

KVW_C_API int KVFlat_SetVarValue(CFamFile* handle, int32_t memberId, const char* name,
                                 const char* value) {
  std::string text;
  try {
    text.reserve(vars::kWorkSize);
  } catch (const std::exception&) {
    return KVFLAT_VAR_NO_MEMORY;
  }
  int check = vars::CheckForSet(name, value);
  if (check != 1) return check;
  // SetValue takes a string_view, which cannot be built from a null pointer.
  if (value == nullptr) value = "";

  std::vector<char> work;
  try {
    work.resize(vars::kWorkSize);
  } catch (const std::exception&) {
    return KVFLAT_VAR_NO_MEMORY;
  }
  unsigned got = 0;
  int err = 0;
  bool absent = false;
  // Only a record that was never stored counts as empty: one that cannot be
  // read whole would otherwise be replaced by the new entry alone.
  if (kvw::flat::GetMemberRecord(handle, memberId, vars::kVarRecord, 0, work.data(),
                                 static_cast<unsigned>(work.size()), &got, &err, &absent) == 1) {
    text.assign(vars::TextOf(work.data(), got));
  } else if (!absent) {
    return 0;
  }
  int result = vars::SetValue(&text, name, value);
  if (result != 1) return result;
  // The NUL is stored as part of the record, and TextOf stops at it on the next read.
  return KVFlat_SetRec(handle, memberId, vars::kVarRecord, 0, text.c_str(),
                       static_cast<unsigned>(text.size() + 1), &err);
}
