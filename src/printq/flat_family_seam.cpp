/*
 * Opens a family from its file, copies one record of a member into the caller's buffer and deletes
 * the family. The caller owns the handle between the first and last step.
 */
#include "printq/flat_family_seam.h"

#include <new>

#include "family/family_file.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"

namespace kvw::pq {

CFamFile* GetFamilyHandle(int32_t fileNumber, int year) {
  char path[256];
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, fileNumber, year)) return nullptr;
  auto* family = new (std::nothrow) CFamFile(path, year);
  if (family == nullptr) return nullptr;
  if (!family->InitializeFromFile(false)) {
    delete family;
    return nullptr;
  }
  return family;
}

int GetFamilyRecord(CFamFile* handle, int32_t memberId, int recordType, int plan, void* buffer,
                    unsigned size, unsigned* length) {
  if (length != nullptr) *length = 0;
  if (handle == nullptr || memberId == 0) return 0;
  CFamMem* m = handle->GetMemberById(memberId);
  // static_cast checks nothing at run time, so the class type must be tested before the member is
  // used as CFamMemAllData.
  if (m == nullptr || m->GetFamMemClassType() != 2) return 0;
  CMemRec* rec = static_cast<CFamMemAllData*>(m)->GetRec(recordType, plan);
  if (rec == nullptr) return 0;
  // A 50 record read with size 200 is not cut, while one read with size 100 is.
  const bool truncate = recordType == 30 || recordType == 40 || (recordType == 50 && size == 100);
  return rec->Get(buffer, size, length, !truncate) ? 1 : 0;
}

void ReleaseFamilyHandle(CFamFile* handle) { delete handle; }

}  // namespace kvw::pq
