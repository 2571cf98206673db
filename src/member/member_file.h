// What a family member needs from the family file it belongs to. CFamFile
// implements this interface (CFamFile derives from CFam and from
// kvw::MemberFile); the member layer never includes the family file's header,
// so members can also live in a small stand-in over a bare container.
//
// Contract for the implementer (CFamFile):
//  - FileReadSection / FileWriteSection / FileAppendToSection behave as
//    CFamFile::ReadSection / WriteSection / AppendToSection: *error receives the
//    detailed code (a container code, 99 left by a successful write, ...), the
//    write path runs the watched-section check and the message-callback retry
//    (answer 1 repeats the write); false without a container.
//  - FileRemoveSections / FileRemoveSectionsInRange / FileAccessSection forward
//    to the container (false without one); FileSectionsExist forwards to
//    CKVFile::SectionsExist (one open for a batch of sections).
//  - FileReadSecurityFailed is GetReadSecurityFail(): while true, members
//    write nothing.
//  - FileNumber is GetFileId(), FileTaxYear the family's tax year.
//  - FileFamilyHeadId / FileFamilySpouseId are CFam::GetFamilyHeadId and
//    GetFamilySpouseId (client types 1 and 2, active or not).
//  - FileAsFamFile returns the CFamFile itself (this).
#pragma once

#include <cstdint>

class CFamFile;

namespace kvw {

class MemberFile {
 public:
  virtual CFamFile* FileAsFamFile() = 0;
  virtual int32_t FileNumber() = 0;
  virtual int FileTaxYear() = 0;
  virtual bool FileReadSecurityFailed() = 0;

  virtual bool FileReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                               int* error) = 0;
  virtual bool FileWriteSection(int section, const void* data, unsigned length, int* error) = 0;
  virtual bool FileAppendToSection(int section, const void* data, unsigned length, int* error) = 0;
  virtual bool FileRemoveSections(int* sections, unsigned count) = 0;
  virtual bool FileRemoveSectionsInRange(int low, int high) = 0;
  virtual bool FileAccessSection(int section) = 0;
  // flags[i] = 1 when sections[i] exists (or is 0); false when the file cannot be read.
  virtual bool FileSectionsExist(const int* sections, char* flags, int count) = 0;

  virtual bool FileFamilyHeadId(int32_t* id) = 0;
  virtual bool FileFamilySpouseId(int32_t* id) = 0;

 protected:
  virtual ~MemberFile() = default;
};

}  // namespace kvw
