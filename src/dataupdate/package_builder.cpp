/*
 * Serialises a package into one heap buffer that grows as records are appended. The header goes in
 * first with a zero packageLength, and is written again over the start of the buffer once the
 * package trailer has fixed the total. Initialize must come first, then SetGroup, then
 * SetKeywordData; asking for the length or a copy closes whatever is still open. Two flags enforce
 * that order, and a third withholds a package whose trailer could not be added.
 */
#include "dataupdate/package_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dataupdate/package_layout.h"

namespace du = kvw::dataupdate;

cDataUpdatePackageBuilder::cDataUpdatePackageBuilder()
    : m_header{},
      m_bGroupOpen(false),
      m_bInitialized(false),
      m_nLength(0),
      m_nCapacity(0),
      m_pBuff(nullptr),
      m_bBroken(false) {}

cDataUpdatePackageBuilder::~cDataUpdatePackageBuilder() { std::free(m_pBuff); }

bool cDataUpdatePackageBuilder::Extend(unsigned n) {
  // The buffer grows by its own size (at least 512 bytes), so a package of
  // many records is copied a bounded number of times in all. Lengths are
  // stored as signed 32-bit fields: the package stays below 2 GiB, and near
  // that limit the buffer grows by the least step only.
  const uint64_t needed = uint64_t{m_nLength} + n;
  // An empty buffer asked for 88 bytes gets max(88, 0 + 512) = 512; when full it grows to 1024,
  // then 2048.
  uint64_t wanted = std::max(needed, uint64_t{m_nCapacity} + std::max(m_nCapacity, 512u));
  if (wanted > INT32_MAX) wanted = std::max(needed, uint64_t{m_nCapacity} + 512);
  if (wanted > INT32_MAX) return false;
  // On failure realloc leaves the old block alive, so m_pBuff is replaced only after the null
  // check.
  void* grown = std::realloc(m_pBuff, static_cast<size_t>(wanted));
  if (grown == nullptr) return false;
  m_pBuff = static_cast<unsigned char*>(grown);
  std::memset(m_pBuff + m_nLength, 0, static_cast<size_t>(wanted - m_nLength));
  m_nCapacity = static_cast<unsigned>(wanted);
  return true;
}

bool cDataUpdatePackageBuilder::AddToBuff(const void* bytes, unsigned n) {
  // The sum is taken in 64 bits: in 32 it could wrap and make a large n appear to fit.
  if (uint64_t{m_nCapacity} < uint64_t{m_nLength} + n && !Extend(n)) return false;
  if (uint64_t{m_nCapacity} < uint64_t{m_nLength} + n) return false;
  std::memcpy(m_pBuff + m_nLength, bytes, n);
  m_nLength += n;
  return true;
}

bool cDataUpdatePackageBuilder::Initialize(int32_t value1, int32_t value2, int32_t file_info1,
                                           int32_t file_info2, int32_t value5, const char* label) {
  // Dropping the old buffer and flags lets one builder be used again, even after a broken package.
  std::free(m_pBuff);
  m_pBuff = nullptr;
  m_nLength = m_nCapacity = 0;
  m_bGroupOpen = m_bInitialized = m_bBroken = false;

  m_header = KV_DataUpdatePackageHeader_s{};
  m_header.recordLength = du::kPackageHeaderSize;
  std::memcpy(m_header.marker, du::kPackageHeaderMarker, sizeof m_header.marker);
  m_header.version = du::kFormatVersion;
  m_header.value1 = value1;
  m_header.value2 = value2;
  m_header.fileInfo1 = file_info1;
  m_header.fileInfo2 = file_info2;
  m_header.value5 = value5;
  if (label != nullptr) {
    // At most 38 characters, NUL-padded; a full label is not terminated.
    for (size_t i = 0; i < du::kLabelSize && label[i] != '\0'; ++i) m_header.label[i] = label[i];
  }
  m_bInitialized = AddToBuff(&m_header, sizeof m_header);
  return m_bInitialized;
}

// Changes m_header only, so a call made after the package is closed does not reach the buffer.
void cDataUpdatePackageBuilder::SetFileInfo(int32_t file_info1, int32_t file_info2) {
  m_header.fileInfo1 = file_info1;
  m_header.fileInfo2 = file_info2;
}

bool cDataUpdatePackageBuilder::AddRecord(const char (&marker)[8], bool group, int32_t keyword,
                                          int32_t instance, const char* text, bool flag,
                                          int32_t kind) {
  // Null text adds nothing, while an empty string still adds its NUL.
  const size_t text_size = text != nullptr ? std::strlen(text) + 1 : 0;
  // The margin of 64 covers the 44 fixed bytes and the padding, so the sums below cannot wrap and
  // n fits the signed length field.
  if (text_size > INT32_MAX - 64) return false;
  const uint32_t l = du::kRecordFixedSize + static_cast<uint32_t>(text_size);
  // The text "AB" gives l = 44 + 3 = 47: a keyword record takes 48 bytes, a group header 47 + 7 =
  // 54.
  const uint32_t n = group ? l + l % 8 : (l + 7) & ~7u;
  auto* record = static_cast<unsigned char*>(std::calloc(n, 1));
  if (record == nullptr) return false;
  KV_DataUpdateGroupHeader_s fixed{};
  fixed.recordLength = static_cast<int32_t>(n);
  std::memcpy(fixed.marker, marker, sizeof fixed.marker);
  fixed.version = du::kFormatVersion;
  fixed.kind = kind;
  fixed.flag = flag ? 1 : 0;
  fixed.keyword = keyword;
  fixed.instance = instance;
  // Only the first 40 bytes are copied, as the text starts inside the fixed part. Without text,
  // calloc's zeros there read as an empty, terminated string, which the reader insists on.
  std::memcpy(record, &fixed, du::kRecordTextOffset);
  if (text_size != 0) std::memcpy(record + du::kRecordTextOffset, text, text_size);
  const bool added = AddToBuff(record, n);
  std::free(record);
  return added;
}

bool cDataUpdatePackageBuilder::SetGroup(int32_t keyword, int32_t instance, const char* text,
                                         bool flag, int32_t kind) {
  if (!m_bInitialized) return false;
  if (!AddGroupTrailer()) return false;
  // If this fails the previous group is already closed, so keyword records are refused until
  // another SetGroup succeeds.
  m_bGroupOpen = AddRecord(du::kGroupHeaderMarker, true, keyword, instance, text, flag, kind);
  return m_bGroupOpen;
}

bool cDataUpdatePackageBuilder::SetKeywordData(int32_t keyword, int32_t instance, const char* text,
                                               bool flag, int32_t kind) {
  if (!m_bInitialized || !m_bGroupOpen) return false;
  return AddRecord(du::kKeywordMarker, false, keyword, instance, text, flag, kind);
}

bool cDataUpdatePackageBuilder::AddGroupTrailer() {
  const bool open = m_bGroupOpen && m_bInitialized;
  // Cleared before the append, so a repeated call adds no second trailer; with nothing to close
  // the result is true.
  m_bGroupOpen = false;
  if (!open) return true;
  du::GroupTrailer trailer{};
  trailer.recordLength = du::kGroupTrailerSize;
  std::memcpy(trailer.marker, du::kGroupTrailerMarker, sizeof trailer.marker);
  if (AddToBuff(&trailer, sizeof trailer)) return true;
  // A group without its trailer cannot be read back: give the package up.
  m_bInitialized = false;
  m_bBroken = true;
  return false;
}

bool cDataUpdatePackageBuilder::AddPackageTrailer() {
  const bool initialized = m_bInitialized;
  // From here SetGroup fails until the next Initialize, but the buffer and its length stay for
  // further copies.
  m_bGroupOpen = m_bInitialized = false;
  if (!initialized) return true;
  du::PackageTrailer trailer{};
  trailer.recordLength = du::kPackageTrailerSize;
  std::memcpy(trailer.marker, du::kPackageTrailerMarker, sizeof trailer.marker);
  std::memcpy(trailer.label, m_header.label, sizeof trailer.label);
  if (!AddToBuff(&trailer, sizeof trailer)) {
    m_bBroken = true;
    return false;
  }
  // Taken after the append, so the trailer counts. A group without text and one record with text
  // "5" give 88 + 48 + 48 + 12 + 52 = 248.
  m_header.packageLength = static_cast<int32_t>(m_nLength);
  std::memcpy(m_pBuff, &m_header, sizeof m_header);
  return true;
}

unsigned cDataUpdatePackageBuilder::GetPackageLength() {
  // Both results can be ignored, since a failed trailer sets m_bBroken.
  AddGroupTrailer();
  AddPackageTrailer();
  return m_bBroken ? 0 : m_nLength;
}

bool cDataUpdatePackageBuilder::CopyPackageToBuffer(void* dest, unsigned dest_length,
                                                    unsigned* length_out) {
  bool ok = AddGroupTrailer();
  if (ok && m_bInitialized) ok = AddPackageTrailer();
  ok = ok && !m_bBroken;
  unsigned copied = 0;
  if (ok && dest != nullptr && dest_length >= m_nLength) {
    // The length is 0, and m_pBuff null, when no Initialize has succeeded.
    if (m_nLength != 0) std::memcpy(dest, m_pBuff, m_nLength);
    copied = m_nLength;
  }
  if (length_out != nullptr) *length_out = copied;
  return ok;
}
