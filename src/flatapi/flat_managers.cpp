/*
 * Installs a family file manager as the library's shared one and withdraws it at close,
 * remembering which one was made here so that a caller's own is not deleted.
 */
#include "flatapi/flat_managers.h"

#include <new>

#include "family/fam_file_mgr.h"
#include "kvwflat/kvwflat.h"

namespace kvw::flat {
namespace {

// The family file manager's audit events (a renumbering's 22 and 134, a
// year rolled forward's 28) go to the audit log like any caller's.
class FlatAudit final : public FamilyAudit {
 public:
  void RecordEvent(uint16_t code, int32_t fileNumber, int value1, int value2, int value3,
                   const char* text) override {
    KVAudit_RecordEvent(code, fileNumber, value1, value2, value3, text);
  }
  void RecordSysEvent(int code, int value1, int value2, int value3, const char* text) override {
    KVAudit_RecordSysEvent(code, value1, value2, value3, text);
  }
};

FlatAudit g_audit;
CFamFileMgr_DB* g_ownManager = nullptr;

}  // namespace

bool CreateFamilyFileManager(const char* root, int taxType, int year) {
  // Comes before the early return, so the audit sink is set even when an existing manager stays.
  SetFamilyAudit(&g_audit);
  if (g_pCFamFileMgr != nullptr) return true;
  auto* manager = new (std::nothrow) CFamFileMgr_DB();
  if (manager == nullptr) return false;
  if (!manager->Init(root, taxType, year, 0)) {
    delete manager;
    return false;
  }
  // Reached only after Init succeeds, so a manager that failed is deleted without ever being
  // installed.
  g_ownManager = manager;
  SetFamilyFileManager(manager);
  return true;
}

void DeleteFamilyFileManager() {
  CFamFileMgr_DB* manager = g_pCFamFileMgr;
  SetFamilyFileManager(nullptr);
  // With a caller's manager g_ownManager is null or another pointer, so the comparison fails and
  // the caller keeps ownership.
  if (manager != nullptr && manager == g_ownManager) delete manager;
  g_ownManager = nullptr;
}

}  // namespace kvw::flat
