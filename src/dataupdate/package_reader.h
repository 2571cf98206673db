// Takes a buffer of data-update packages apart: packages, their groups and the
// groups' keyword records. The reader keeps a private copy of the input; every
// header handed out points into it and stays valid until the next Load or the
// reader's end. Only the reader makes and deletes the other objects.
#pragma once

#include "dataupdate/package_format.h"
#include "foundation/export.h"

class CObjArray;
namespace kvw::dataupdate {
struct ListOwner;  // deletes the objects of a list
}

class KVW_API cDataUpdateKeyword {
 public:
  const KV_DataUpdateKeyword_s* GetHeader() const { return m_pHeader; }

  cDataUpdateKeyword(const cDataUpdateKeyword&) = delete;
  cDataUpdateKeyword& operator=(const cDataUpdateKeyword&) = delete;

 protected:
  friend class cDataUpdateReader;
  friend struct kvw::dataupdate::ListOwner;
  explicit cDataUpdateKeyword(const KV_DataUpdateKeyword_s* header) : m_pHeader(header) {}
  ~cDataUpdateKeyword() = default;

  const KV_DataUpdateKeyword_s* m_pHeader;
};

class KVW_API cDataUpdateGroup {
 public:
  const KV_DataUpdateGroupHeader_s* GetHeader() const { return m_pHeader; }
  // Null when the group holds no keyword record or at the end.
  cDataUpdateKeyword* GetFirstKeyword(unsigned* pos);
  cDataUpdateKeyword* GetNextKeyword(unsigned* pos);

  cDataUpdateGroup(const cDataUpdateGroup&) = delete;
  cDataUpdateGroup& operator=(const cDataUpdateGroup&) = delete;

 protected:
  friend class cDataUpdateReader;
  friend struct kvw::dataupdate::ListOwner;
  explicit cDataUpdateGroup(const KV_DataUpdateGroupHeader_s* header);
  ~cDataUpdateGroup();

  const KV_DataUpdateGroupHeader_s* m_pHeader;
  CObjArray* m_pKeywords;  // made with the first record
};

class KVW_API cDataUpdatePackage {
 public:
  const KV_DataUpdatePackageHeader_s* GetHeader() const { return m_pHeader; }
  // Null when the package holds no group or at the end.
  cDataUpdateGroup* GetFirstGroup(unsigned* pos);
  cDataUpdateGroup* GetNextGroup(unsigned* pos);

  cDataUpdatePackage(const cDataUpdatePackage&) = delete;
  cDataUpdatePackage& operator=(const cDataUpdatePackage&) = delete;

 protected:
  friend class cDataUpdateReader;
  friend struct kvw::dataupdate::ListOwner;
  explicit cDataUpdatePackage(const KV_DataUpdatePackageHeader_s* header);
  ~cDataUpdatePackage();

  const KV_DataUpdatePackageHeader_s* m_pHeader;
  CObjArray* m_pGroups;  // made with the first group
};

class KVW_API cDataUpdateReader {
 public:
  cDataUpdateReader();
  ~cDataUpdateReader();

  cDataUpdateReader(const cDataUpdateReader&) = delete;
  cDataUpdateReader& operator=(const cDataUpdateReader&) = delete;

  // Reads the packages at the start of data; bytes after the last one that do
  // not start a package are ignored, and fewer than 88 bytes hold none. Fails
  // on the first malformed package, record or length (the packages before it
  // stay available).
  bool Load(const void* data, unsigned length);
  cDataUpdatePackage* GetFirstPackage(unsigned* pos);
  cDataUpdatePackage* GetNextPackage(unsigned* pos);

 protected:
  void Clear();
  // The package, group or keyword record starting at offset; null when it is
  // malformed. *next receives the offset after it.
  cDataUpdatePackage* LoadPackage(unsigned offset, unsigned* next);
  cDataUpdateGroup* LoadGroup(unsigned offset, unsigned* next);

  unsigned char* m_pData;  // the private copy
  unsigned m_nSize;
  CObjArray* m_pPackages;  // made with the first package
};
