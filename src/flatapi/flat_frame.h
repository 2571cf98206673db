// The frame of the flat interface: initialisation and close of the library's
// managers, family handles, and the reads and writes of one record through a
// handle. The C declarations are in kvwflat/kvwflat.h; this header adds what
// the other flat functions share.
#pragma once

#include <cstdint>
#include <vector>

#include "family/family_file.h"
#include "kvwflat/kvwflat.h"

class Encrypt;

namespace kvw::flat {

// The codec of the audit section (family-level section 14): a bare implode
// stream of the plain bytes, written whole; no bytes are an empty section.
inline constexpr int kAuditSection = 14;
inline constexpr int kFamilySection = 5;

// The whole compressed stream of n bytes.
bool CompressWhole(const unsigned char* plain, unsigned n, std::vector<unsigned char>* stream);
// Expands a stream into buffer (capacity bytes): 0 with *length the plain
// length; FILE_ERR_DIRSIZE when the plain bytes need more than capacity (the
// buffer then holds their start), an expander code (1-4) for a bad stream,
// FILE_ERR_NOMEM.
int ExpandWhole(const unsigned char* stream, unsigned n, unsigned char* buffer, unsigned capacity,
                unsigned* length);

// Reads a section whole into *out; false with *err the family file's code.
bool ReadWholeSection(CFamFile* family, int section, std::vector<unsigned char>* out, int* err);

// A handle of KVFlat_GetFamHandle: the family file and the scrambler it was
// opened under. It writes and commits only while that scrambler is the
// library's: after KVFlat_Close, a re-initialisation or a re-keying its
// records would be stored under another key or none. Its load reads the file
// once for the family and the members' records (read-ahead), which are then
// the file's as it was when the handle was opened, until the handle writes.
class FlatFamHandle final : public CFamFile {
 public:
  // The family file of the context's root and tax type; the load attaches it.
  FlatFamHandle(int32_t fileNumber, int year);
  bool KeyIsCurrent() const;

 private:
  uint64_t keyEpoch_;
};

// False (with *err KVFLAT_ERR_KEY_CHANGED) for a flat handle that may no
// longer write; true for any other handle.
bool MayWrite(CFamFile* handle, int* err);

// Counts every change of g_pCEncrypt, so handles see when theirs was replaced.
void NoteScramblerChanged();
// Makes scrambler the library's own g_pCEncrypt (KVFlat_Close deletes it).
void AdoptScrambler(Encrypt* scrambler);

// A record type and plan that name a member's section.
bool IsMemberRecord(int recordType, int plan);
// The member of a handle with that client id (null for 0 or none).
CFamMemAllData* MemberOf(CFamFile* handle, int32_t memberId);

// A member's record through a handle, as KVFlat_GetRec reads it; *absent
// tells whether it failed because nothing is stored (the record has never
// been written, or was removed).
int GetMemberRecord(CFamFile* handle, int32_t memberId, int recordType, int plan, void* buffer,
                    unsigned size, unsigned* length, int* err, bool* absent);

}  // namespace kvw::flat
