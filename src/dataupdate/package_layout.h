// Internal layout of the data-update message: the trailers, the markers and
// the byte access every reader and writer of it uses.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dataupdate/package_format.h"

namespace kvw::dataupdate {

static_assert(std::endian::native == std::endian::little,
              "the packed records are read and written in host order");

#pragma pack(push, 1)
struct GroupTrailer {
  int32_t recordLength;  // always 12
  char marker[8];        // "KVGRPTR"
};
struct PackageTrailer {
  int32_t recordLength;  // always 52
  char marker[8];        // "KVPKGTR"
  char label[38];        // copied from the package header
  char zero[2];
};
#pragma pack(pop)
static_assert(sizeof(GroupTrailer) == 12);
static_assert(sizeof(PackageTrailer) == 52);
static_assert(offsetof(PackageTrailer, label) == 12);

constexpr uint32_t kPackageHeaderSize = sizeof(KV_DataUpdatePackageHeader_s);
constexpr uint32_t kRecordFixedSize = sizeof(KV_DataUpdateGroupHeader_s);
constexpr uint32_t kGroupTrailerSize = sizeof(GroupTrailer);
constexpr uint32_t kPackageTrailerSize = sizeof(PackageTrailer);
constexpr uint32_t kLabelSize = sizeof(KV_DataUpdatePackageHeader_s::label);
constexpr uint32_t kRecordTextOffset = offsetof(KV_DataUpdateGroupHeader_s, text);
constexpr uint32_t kMarkerOffset = offsetof(KV_DataUpdateGroupHeader_s, marker);
constexpr int32_t kFormatVersion = 1;

constexpr char kPackageHeaderMarker[8] = "KVPKGHR";
constexpr char kPackageTrailerMarker[8] = "KVPKGTR";
constexpr char kGroupHeaderMarker[8] = "KVGRPHR";
constexpr char kGroupTrailerMarker[8] = "KVGRPTR";
constexpr char kKeywordMarker[8] = "KVKWDHR";

// Fields are copied, never read through a typed pointer: records lie at any offset.
inline uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// True when the record at p carries the marker (all eight bytes, NUL included).
inline bool HasMarker(const unsigned char* record, const char (&marker)[8]) {
  return std::memcmp(record + kMarkerOffset, marker, sizeof marker) == 0;
}

}  // namespace kvw::dataupdate
