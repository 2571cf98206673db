// KVFlat_LockPrintQForJur: a member's print queue frozen as the snapshot of a
// jurisdiction (records 50.. for Quebec, 40.. for any other number), and the
// lock released again. The lock lives in the member's variables:
//
//   LOCKn      time of the current lock; locked while it is not empty
//   LOCKnORIG  time of the first lock, set once
//   UNLOCKn    time of the last unlock
//
// The variables record is written last, on its own, after everything else of
// the member has reached the file: a step that fails leaves the variables as
// they were, so the call can simply be repeated.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "family/family_file.h"
#include "family/kv_file.h"
#include "flatapi/flat_frame.h"
#include "flatapi/flat_vars.h"
#include "foundation/date_text.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/env.h"

namespace kvw::flat {
namespace {

constexpr int kSnapshotRecords = 10;
constexpr int kLockEvent = 33;
constexpr int kUnlockEvent = 34;
// The lock variable is read for up to 127 characters.
constexpr size_t kLockValueRoom = 128;

struct LockVariables {
  std::string lock;
  std::string first;
  std::string unlock;
};

LockVariables NamesOf(int jurisdiction) {
  char lock[24];
  char unlock[24];
  char first[32];
  std::snprintf(lock, sizeof lock, "LOCK%d", jurisdiction);
  std::snprintf(unlock, sizeof unlock, "UNLOCK%d", jurisdiction);
  std::snprintf(first, sizeof first, "%s%s", lock, "ORIG");
  return {lock, first, unlock};
}

// A variable holds a value: an entry with a non-empty one (also one longer
// than the room it is read into).
bool HasValue(const std::string& vars, const std::string& name) {
  char value[kLockValueRoom];
  const int r = kvw::vars::GetValue(vars, name, value, sizeof value);
  return (r == 1 && value[0] != '\0') || r == KVFLAT_VAR_TOO_LONG;
}

// The code of a failed step: its own, else what the container last reported.
int CodeOf(CFamFile* handle, int code) {
  if (code != 0) return code;
  CKVFile* file = handle->GetKVFile();
  if (file != nullptr && file->GetErrorCode() != 0) return file->GetErrorCode();
  return KVFLAT_ERR_WRITE_PATH;
}

// The variables record's text; a record never stored is empty. False with
// *error when it cannot be read.
bool ReadVariables(CFamFile* handle, int32_t memberId, std::string* text, int* error) {
  std::vector<char> work(kvw::vars::kWorkSize);
  unsigned got = 0;
  int err = 0;
  bool absent = false;
  if (GetMemberRecord(handle, memberId, kvw::vars::kVarRecord, 0, work.data(),
                      static_cast<unsigned>(work.size()), &got, &err, &absent) == 1) {
    text->assign(kvw::vars::TextOf(work.data(), got));
    return true;
  }
  if (absent) {
    text->clear();
    return true;
  }
  *error = CodeOf(handle, err);
  return false;
}

// Stores the variables and writes them at once. On failure the record goes
// back to what the file holds, which (everything else having been committed
// before) is what it held in memory.
bool WriteVariables(CFamFile* handle, CFamMemAllData* member, const std::string& text,
                    int* error) {
  CMemRec* rec = member->GetRec(kvw::vars::kVarRecord, 0);
  if (rec == nullptr) {
    *error = KVFLAT_ERR_WRITE_PATH;
    return false;
  }
  if (rec->Set(text.c_str(), static_cast<unsigned>(text.size() + 1), true) && rec->Commit()) {
    rec->SetDirty(false);
    return true;
  }
  *error = CodeOf(handle, rec->GetCommitError());
  rec->UndoAllChanges();
  return false;
}

bool CommitMember(CFamFile* handle, CFamMemAllData* member, int* error) {
  int code = 0;
  if (member->Commit(&code)) return true;
  *error = CodeOf(handle, code);
  return false;
}

}  // namespace
}  // namespace kvw::flat

namespace flat = kvw::flat;

KVW_C_API int KVFlat_LockPrintQForJur(CFamFile* handle, int32_t memberId, KVW_BOOL lock,
                                      int jurisdiction, int* error) {
  int local = 0;
  if (error == nullptr) error = &local;
  CFamMemAllData* member = flat::MemberOf(handle, memberId);
  if (member == nullptr) return 0;
  if (!flat::MayWrite(handle, error)) return 0;
  // A family that could not be read safely is never written.
  if (handle->GetReadSecurityFail()) {
    *error = KVFLAT_ERR_COMMIT_REFUSED;
    return 0;
  }
  const bool quebec = jurisdiction == KVFLAT_JURISDICTION_QUEBEC;
  const int firstSnapshot = quebec ? KVFLAT_REC_SNAPSHOT_QUE : KVFLAT_REC_SNAPSHOT_FED;
  const flat::LockVariables names = flat::NamesOf(jurisdiction);

  int32_t now = static_cast<int32_t>(kvw::platform::GetEnv()->NowUnix());
  char when[21];
  KVFlat_BinaryDateToYYYYDDMMHHMMSS(&now, when);
  try {
    std::string vars;
    if (!flat::ReadVariables(handle, memberId, &vars, error)) return 0;
    const bool locked = flat::HasValue(vars, names.lock);

    int event = 0;
    if (lock) {
      if (locked && quebec && member->AccessRec(firstSnapshot, 0)) {
        *error = KVFLAT_LOCK_QUEBEC_HELD;
        return 0;
      }
      if (!member->CopyPrintQueueToLockedJur(jurisdiction, error)) return 0;
      // The snapshot's buffers are on file; what the queue did not reach goes now.
      if (!flat::CommitMember(handle, member, error)) return 0;
      if (!flat::HasValue(vars, names.first) &&
          kvw::vars::SetValue(&vars, names.first, when) != 1) {
        *error = KVFLAT_VAR_FULL;
        return 0;
      }
      if (kvw::vars::SetValue(&vars, names.lock, when) != 1) {
        *error = KVFLAT_VAR_FULL;
        return 0;
      }
      event = flat::kLockEvent;
    } else {
      if (!locked) {
        *error = KVFLAT_LOCK_NOT_LOCKED;
        return 0;
      }
      for (int t = 0; t < flat::kSnapshotRecords; ++t) {
        if (CMemRec* r = member->GetRec(firstSnapshot + t, 0)) r->MarkForDeletion(true);
      }
      member->RemoveCalcPrint(0);
      if (!flat::CommitMember(handle, member, error)) return 0;
      kvw::vars::SetValue(&vars, names.lock, "");
      if (kvw::vars::SetValue(&vars, names.unlock, when) != 1) {
        *error = KVFLAT_VAR_FULL;
        return 0;
      }
      event = flat::kUnlockEvent;
    }
    if (!flat::WriteVariables(handle, member, vars, error)) return 0;
    KVAudit_RecordEvent(static_cast<uint16_t>(event), handle->GetFileId(), memberId, 0, 0,
                        quebec ? "Que" : "Fed");
    return 1;
  } catch (const std::exception&) {
    *error = KVFLAT_ERR_WRITE_PATH;
    return 0;
  }
}
