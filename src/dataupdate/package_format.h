// The data-update message: packages of groups of keyword records, all integers
// 32-bit little-endian. Every record starts with its length (bytes to the next
// record) and an eight-byte marker of seven letters and a NUL.
//
//   package header (88)
//     group header (44 or more), keyword records (44 or more each), group trailer (12)
//     ... more groups
//   package trailer (52: length, marker, the header's 38-byte label, two zero bytes)
//
// Group headers and keyword records share one layout; with L = 44 + the text's
// length with its NUL (44 without text), a keyword record is L rounded up to a
// multiple of 8 bytes long, a group header L + (L mod 8). Records therefore sit
// at any even offset: the structures below are packed, so their fields can be
// read wherever a record lies. Read them by value; a reference or pointer to a
// field of a record at such an offset would be misaligned.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct KV_DataUpdatePackageHeader_s {
  int32_t recordLength;   // always 88
  char marker[8];         // "KVPKGHR"
  int32_t version;        // always 1
  int32_t packageLength;  // from this header's first byte to the end of the package trailer
  int32_t value1;
  int32_t value2;
  int32_t fileInfo1;
  int32_t fileInfo2;
  int32_t value5;
  char reserved[9];  // zero
  char label[38];    // NUL-padded, not necessarily terminated
  char zero;
};

struct KV_DataUpdateGroupHeader_s {
  int32_t recordLength;
  char marker[8];   // "KVGRPHR" (group) or "KVKWDHR" (keyword record)
  int32_t version;  // always 1
  int32_t kind;
  uint8_t flag;
  char reserved[11];  // zero
  int32_t keyword;
  int32_t instance;
  char text[4];  // the value text with its NUL starts here and runs on within the record
};

#pragma pack(pop)

typedef KV_DataUpdateGroupHeader_s KV_DataUpdateKeyword_s;

static_assert(sizeof(KV_DataUpdatePackageHeader_s) == 88);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, marker) == 4);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, version) == 12);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, packageLength) == 16);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, value1) == 20);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, value2) == 24);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, fileInfo1) == 28);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, fileInfo2) == 32);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, value5) == 36);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, reserved) == 40);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, label) == 49);
static_assert(offsetof(KV_DataUpdatePackageHeader_s, zero) == 87);

static_assert(sizeof(KV_DataUpdateGroupHeader_s) == 44);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, marker) == 4);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, version) == 12);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, kind) == 16);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, flag) == 20);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, reserved) == 21);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, keyword) == 32);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, instance) == 36);
static_assert(offsetof(KV_DataUpdateGroupHeader_s, text) == 40);
