// Builds one data-update package: a header, groups of keyword records, and the
// trailers that close them.
#pragma once

#include <cstdint>

#include "dataupdate/package_format.h"
#include "foundation/export.h"

class KVW_API cDataUpdatePackageBuilder {
 public:
  cDataUpdatePackageBuilder();
  ~cDataUpdatePackageBuilder();

  // The builder owns its buffer; a member-wise copy would free it twice.
  cDataUpdatePackageBuilder(const cDataUpdatePackageBuilder&) = delete;
  cDataUpdatePackageBuilder& operator=(const cDataUpdatePackageBuilder&) = delete;

  // Starts a new package (anything built before is discarded) with the header's
  // five values and a label of at most 38 characters (null for none).
  bool Initialize(int32_t value1, int32_t value2, int32_t file_info1, int32_t file_info2,
                  int32_t value5, const char* label);
  // Replaces the header's file information; written out when the package is closed.
  void SetFileInfo(int32_t file_info1, int32_t file_info2);
  // Closes the open group, if any, and opens a new one.
  bool SetGroup(int32_t keyword, int32_t instance, const char* text, bool flag, int32_t kind);
  // Adds a keyword record to the open group.
  bool SetKeywordData(int32_t keyword, int32_t instance, const char* text, bool flag, int32_t kind);
  // Closes the package and returns its length; 0 when no whole package could be made.
  unsigned GetPackageLength();
  // Closes the package and copies it to dest. CAUTION: when dest is null or
  // shorter than the package the result is still true, with *length_out 0, so
  // check *length_out before using dest. False (and *length_out 0) when the
  // package could not be closed. A closed package can be copied again.
  bool CopyPackageToBuffer(void* dest, unsigned dest_length, unsigned* length_out);

 protected:
  bool AddGroupTrailer();
  bool AddPackageTrailer();
  bool AddToBuff(const void* bytes, unsigned n);
  bool Extend(unsigned n);
  bool AddRecord(const char (&marker)[8], bool group, int32_t keyword, int32_t instance,
                 const char* text, bool flag, int32_t kind);

  KV_DataUpdatePackageHeader_s m_header;  // the header being built
  bool m_bGroupOpen;
  bool m_bInitialized;
  unsigned m_nLength;  // bytes in m_pBuff
  unsigned m_nCapacity;
  unsigned char* m_pBuff;
  // A trailer could not be appended: the buffer holds no whole package, and
  // nothing may hand it out until the next Initialize.
  bool m_bBroken;
};
