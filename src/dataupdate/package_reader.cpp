/*
 * Parses a buffer of consecutive packages into a tree of packages, groups and keyword records.
 * Load takes its own copy of the bytes, then LoadPackage and LoadGroup walk it by offset, each
 * handing back the place where its caller goes on. Packages and groups keep pointers into that
 * copy, so they are usable only until the reader is cleared, loaded again or destroyed. A list is
 * made when its first element arrives, so a null list stands for an empty one.
 */
#include "dataupdate/package_reader.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "dataupdate/package_layout.h"
#include "foundation/doubling_array.h"
#include "foundation/obj_array.h"

namespace du = kvw::dataupdate;

namespace {

constexpr unsigned kListGrowth = 5;

// A buffer can hold hundreds of thousands of packages or records: the lists
// double when full instead of growing by five slots at a time.
using List = kvw::DoublingArray<CObjArray>;

// Appends to a list made on first use; false when it cannot be made or grown.
bool AddToList(CObjArray** list, void* obj) {
  // On false the callers delete obj themselves, so a failed append must not have taken it over.
  if (*list == nullptr) *list = new (std::nothrow) List(kListGrowth);
  // Every list is made here, so each one is a List.
  return *list != nullptr && static_cast<List*>(*list)->AddObj(obj);
}

// The cast is unchecked: T must be the type that was added to this list.
template <typename T>
T* First(CObjArray* list, unsigned* pos) {
  return list != nullptr ? static_cast<T*>(list->GetFirst(pos)) : nullptr;
}
template <typename T>
T* Next(CObjArray* list, unsigned* pos) {
  return list != nullptr ? static_cast<T*>(list->GetNext(pos)) : nullptr;
}

// A record's own length: at least its fixed part and within the data. The
// length is taken from the data, so both bounds are checked before any use.
bool RecordFits(const unsigned char* data, unsigned size, unsigned offset, uint32_t fixed,
                uint32_t* length) {
  const uint32_t n = du::Load32(data + offset);
  // Comparing n with the remaining bytes avoids offset + n, which could wrap; callers keep offset
  // within size. A negative length loads as a huge unsigned value and fails too, and a zero length
  // is refused, so a walk always advances.
  if (n < fixed || n > size - offset) return false;
  *length = n;
  return true;
}

// A text field must end with a NUL inside its record.
bool Terminated(const unsigned char* from, const unsigned char* end) {
  return std::memchr(from, 0, static_cast<size_t>(end - from)) != nullptr;
}

}  // namespace

namespace kvw::dataupdate {
struct ListOwner {
  // Deletes every object of the list and the list itself.
  template <typename T>
  static void DeleteAll(CObjArray** list) {
    // Deleting through T runs its destructor, so a package takes its groups and their keywords
    // with it. The list itself goes last because the loop still reads from it.
    unsigned pos = 0;
    for (T* obj = First<T>(*list, &pos); obj != nullptr; obj = Next<T>(*list, &pos)) delete obj;
    delete *list;
    *list = nullptr;
  }
};
}  // namespace kvw::dataupdate

using kvw::dataupdate::ListOwner;

// The header is borrowed from the reader's buffer; the group owns only its keyword list.
cDataUpdateGroup::cDataUpdateGroup(const KV_DataUpdateGroupHeader_s* header)
    : m_pHeader(header), m_pKeywords(nullptr) {}

cDataUpdateGroup::~cDataUpdateGroup() { ListOwner::DeleteAll<cDataUpdateKeyword>(&m_pKeywords); }

cDataUpdateKeyword* cDataUpdateGroup::GetFirstKeyword(unsigned* pos) {
  return First<cDataUpdateKeyword>(m_pKeywords, pos);
}
cDataUpdateKeyword* cDataUpdateGroup::GetNextKeyword(unsigned* pos) {
  return Next<cDataUpdateKeyword>(m_pKeywords, pos);
}

cDataUpdatePackage::cDataUpdatePackage(const KV_DataUpdatePackageHeader_s* header)
    : m_pHeader(header), m_pGroups(nullptr) {}

cDataUpdatePackage::~cDataUpdatePackage() { ListOwner::DeleteAll<cDataUpdateGroup>(&m_pGroups); }

cDataUpdateGroup* cDataUpdatePackage::GetFirstGroup(unsigned* pos) {
  return First<cDataUpdateGroup>(m_pGroups, pos);
}
cDataUpdateGroup* cDataUpdatePackage::GetNextGroup(unsigned* pos) {
  return Next<cDataUpdateGroup>(m_pGroups, pos);
}

cDataUpdateReader::cDataUpdateReader() : m_pData(nullptr), m_nSize(0), m_pPackages(nullptr) {}

cDataUpdateReader::~cDataUpdateReader() { Clear(); }

// The tree goes before the bytes its objects point into. Resetting the fields makes a repeated
// call harmless.
void cDataUpdateReader::Clear() {
  ListOwner::DeleteAll<cDataUpdatePackage>(&m_pPackages);
  std::free(m_pData);
  m_pData = nullptr;
  m_nSize = 0;
}

cDataUpdatePackage* cDataUpdateReader::GetFirstPackage(unsigned* pos) {
  return First<cDataUpdatePackage>(m_pPackages, pos);
}
cDataUpdatePackage* cDataUpdateReader::GetNextPackage(unsigned* pos) {
  return Next<cDataUpdatePackage>(m_pPackages, pos);
}

// Reading stops with true at the first bytes that do not start a package, so a foreign or empty
// buffer gives no packages and trailing bytes are ignored. When a later package is malformed the
// result is false, but those already read stay listed until Clear.
bool cDataUpdateReader::Load(const void* data, unsigned length) {
  Clear();
  if (data == nullptr) return false;
  // malloc(0) may return null, which would look like a failure, so at least one byte is requested.
  m_pData = static_cast<unsigned char*>(std::malloc(length != 0 ? length : 1));
  if (m_pData == nullptr) return false;
  if (length != 0) std::memcpy(m_pData, data, length);
  m_nSize = length;

  unsigned offset = 0;
  // Accepted lengths never carry offset past m_nSize, so the subtraction cannot wrap.
  while (m_nSize - offset >= du::kPackageHeaderSize &&
         du::HasMarker(m_pData + offset, du::kPackageHeaderMarker)) {
    unsigned next = 0;
    cDataUpdatePackage* package = LoadPackage(offset, &next);
    if (package == nullptr) return false;
    if (!AddToList(&m_pPackages, package)) {
      delete package;
      return false;
    }
    offset = next;
  }
  return true;
}

// Record lengths alone decide where the package ends; the header's packageLength is not consulted.
// Null means malformed data or no memory, and *next is then left unset.
cDataUpdatePackage* cDataUpdateReader::LoadPackage(unsigned offset, unsigned* next) {
  const unsigned char* data = m_pData;
  uint32_t header_length = 0;
  if (m_nSize - offset < du::kPackageHeaderSize + du::kPackageTrailerSize ||
      !du::HasMarker(data + offset, du::kPackageHeaderMarker) ||
      !RecordFits(data, m_nSize, offset, du::kPackageHeaderSize, &header_length)) {
    return nullptr;
  }
  const auto* header = reinterpret_cast<const KV_DataUpdatePackageHeader_s*>(data + offset);
  const unsigned char* label = data + offset + offsetof(KV_DataUpdatePackageHeader_s, label);
  // The search covers the 38 label bytes and the zero byte after them, so a full label passes.
  if (!Terminated(label, data + offset + du::kPackageHeaderSize)) return nullptr;

  auto* package = new (std::nothrow) cDataUpdatePackage(header);
  if (package == nullptr) return nullptr;
  // The stored length is used rather than 88, so a longer header is skipped whole.
  unsigned at = offset + header_length;
  while (m_nSize - at >= du::kRecordFixedSize + du::kGroupTrailerSize &&
         du::HasMarker(data + at, du::kGroupHeaderMarker)) {
    // The callee gets at by value and writes it back only on success.
    cDataUpdateGroup* group = LoadGroup(at, &at);
    if (group == nullptr || !AddToList(&package->m_pGroups, group)) {
      // A group that was not added has no other owner; it may be null here, which delete accepts.
      delete group;
      delete package;
      return nullptr;
    }
  }

  uint32_t trailer_length = 0;
  // The size test must come first: the marker, length and label reads after it need these 52
  // bytes.
  if (m_nSize - at < du::kPackageTrailerSize ||
      !du::HasMarker(data + at, du::kPackageTrailerMarker) ||
      !RecordFits(data, m_nSize, at, du::kPackageTrailerSize, &trailer_length) ||
      std::memcmp(data + at + offsetof(du::PackageTrailer, label), label, du::kLabelSize) != 0 ||
      !Terminated(data + at + offsetof(du::PackageTrailer, label), data + at + trailer_length)) {
    delete package;
    return nullptr;
  }
  *next = at + trailer_length;
  return package;
}

// In a 248-byte package with a 48-byte group header at 88 and one 48-byte record, at moves from
// 136 to 184, and the 12-byte trailer makes *next 196.
cDataUpdateGroup* cDataUpdateReader::LoadGroup(unsigned offset, unsigned* next) {
  const unsigned char* data = m_pData;
  uint32_t header_length = 0;
  if (m_nSize - offset < du::kRecordFixedSize + du::kGroupTrailerSize ||
      !du::HasMarker(data + offset, du::kGroupHeaderMarker) ||
      !RecordFits(data, m_nSize, offset, du::kRecordFixedSize, &header_length) ||
      !Terminated(data + offset + du::kRecordTextOffset, data + offset + header_length)) {
    return nullptr;
  }
  auto* group = new (std::nothrow)
      cDataUpdateGroup(reinterpret_cast<const KV_DataUpdateGroupHeader_s*>(data + offset));
  if (group == nullptr) return nullptr;

  unsigned at = offset + header_length;
  while (m_nSize - at >= du::kRecordFixedSize && du::HasMarker(data + at, du::kKeywordMarker)) {
    uint32_t length = 0;
    cDataUpdateKeyword* keyword = nullptr;
    // The order matters: RecordFits sets the length that bounds the text search, and keyword stays
    // null until both pass, so the cleanup suits each failure.
    if (!RecordFits(data, m_nSize, at, du::kRecordFixedSize, &length) ||
        !Terminated(data + at + du::kRecordTextOffset, data + at + length) ||
        (keyword = new (std::nothrow) cDataUpdateKeyword(
             reinterpret_cast<const KV_DataUpdateKeyword_s*>(data + at))) == nullptr ||
        !AddToList(&group->m_pKeywords, keyword)) {
      delete keyword;
      delete group;
      return nullptr;
    }
    at += length;
  }

  uint32_t trailer_length = 0;
  // Whatever ended the loop, only a group trailer is accepted here; any other record rejects the
  // whole group.
  if (m_nSize - at < du::kGroupTrailerSize || !du::HasMarker(data + at, du::kGroupTrailerMarker) ||
      !RecordFits(data, m_nSize, at, du::kGroupTrailerSize, &trailer_length)) {
    delete group;
    return nullptr;
  }
  *next = at + trailer_length;
  return group;
}
