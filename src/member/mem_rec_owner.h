// What a member record needs from the member that owns it. CFamMemAllData is
// the owner in the library; a record reaches its section, its member's client
// data and the summary notifications only through this interface, so records
// can also be driven by a small owner over a bare container (tests do that).
#pragma once

#include <cstdint>

class CFamMemAllData;
struct KvDbRec_t;

namespace kvw {

class MemRecOwner {
 public:
  // The owning member object, or null for an owner that is not a member.
  virtual CFamMemAllData* OwnerFamMem() = 0;

  // Number of the member within its family (0: none, so no sections).
  virtual int OwnerMemberNumber() = 0;
  // Family file number and the family's tax year, for reports.
  virtual int32_t OwnerFileNumber() = 0;
  virtual int OwnerFamilyTaxYear() = 0;

  // Section access through the family file. *error receives the family file's
  // detailed code (a container code, or the family file's own; 0 when there is
  // no family file, in which case the call fails).
  virtual bool OwnerReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                                int* error) = 0;
  virtual bool OwnerWriteSection(int section, const void* data, unsigned length, int* error) = 0;
  virtual bool OwnerRemoveSections(int* sections, unsigned count, int* error) = 0;
  // The family file's last load ended with an unresolved error: nothing may be written.
  virtual bool OwnerReadSecurityFailed() = 0;

  // Called by a record after it copied its bytes out (the owner may patch the
  // copy from the summary record) and after a dirty set (the owner updates the
  // summary record from the new bytes).
  virtual void OwnerGetNotification(int recordId, int planId, void* buffer, unsigned length) = 0;
  virtual void OwnerSetNotification(int recordId, int planId, const void* source,
                                    unsigned length) = 0;

  // The member's client data that the permanent record fills in on every read.
  virtual const KvDbRec_t* OwnerClientRecord() = 0;  // null when the member has none
  virtual int32_t OwnerClientNumber() = 0;
  virtual unsigned OwnerClientType() = 0;
  // The 4-character account code (summary record first, else client record).
  virtual void OwnerAcct(char acct[4]) = 0;
  // Client numbers of the family's head and spouse; false when there is none.
  virtual bool OwnerFamilyHeadId(int32_t* id) = 0;
  virtual bool OwnerFamilySpouseId(int32_t* id) = 0;
  // The member type derived while building the summary record.
  virtual bool OwnerChangeMemberType(unsigned type) = 0;

 protected:
  virtual ~MemRecOwner() = default;
};

}  // namespace kvw
