// The public header and the shipped library agree: every function the header
// declares resolves by its plain name in libkvwflat.so / kvwflat.dll.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "flatapi/flat_testing.h"
#include "kvwflat/kvwflat.h"
#include "platform/env.h"

namespace kvw {
namespace {

// Loads the library at run time and looks up each name in it, so a missing export shows as a
// failed expectation that names the function, not as a link error of the test program. No listed
// function is called and no signature is compared: a function whose parameters changed still
// passes as long as its name resolves. The list below is kept by hand and nothing here reads the
// header's declarations, so a function added to, renamed in or removed from the header needs the
// same change here.
TEST(PublicHeaderTest, EveryDeclaredFunctionIsExported) {
  // Owns the loaded library and must stay in scope for the whole loop, since each lookup goes
  // through it.
  std::unique_ptr<platform::Library> lib;
  // ASSERT, not EXPECT: on failure it leaves the test at once, before the loop dereferences lib,
  // which may then hold nothing.
  ASSERT_TRUE(platform::GetEnv()->LoadLibrary(testing::SharedLibraryPath(), &lib).ok());
  // Plain C names, looked up as exact strings. A function built with C++ linkage is exported under
  // a mangled name, so looking up "IsInactive" would not find it. The prefixes differ on purpose
  // of lookup: KVFlat_, KVWFlat_ and KVW_FLAT_ are distinct spellings and cannot be swapped.
  for (const char* name : {"KVFlat_SetCallBack",
                           "KVFlat_Init",
                           "KVFlat_InitEx",
                           "KVFlat_Close",
                           "KVFlat_GetFamHandle",
                           "KVFlat_ReleaseFamHandle",
                           "KVFlat_GetRec",
                           "KVFlat_SetRec",
                           "KVFlat_AccessRec",
                           "KVFlatOp",
                           "KVFlat_GetVarValue",
                           "KVFlat_SetVarValue",
                           "KVFlat_LockPrintQForJur",
                           "KVFlat_AnalyseFile",
                           "KVWFlat_GetFamilyInfo",
                           "KVWFlat_IsActivePlan",
                           "KVWFlat_IsActivePlan2",
                           "KVWFlat_GetFilePath",
                           "KVWFlat_GetDatabaseParams",
                           "KVWFlat_FindClientIDsMatchingSinAndClientcode",
                           "GetYearRange",
                           "IsInactive",
                           "KVAudit_RecordEvent",
                           "KVAudit_RecordSysEvent",
                           "KVW_FLAT_GetDataLenFromHeader",
                           "KVW_FLAT_SetDataLenInHeader",
                           "CompBuff",
                           "DecompBuff",
                           "GenHash",
                           "KVFlat_BinaryDateToDDMMYYYY",
                           "KVFlat_BinaryDateToYYYYDDMMHHMMSS",
                           "RemoveT2PermDataFromYearBuff",
                           "SetStatusBit",
                           "statbitsIsOkForProcess",
                           "StatusFromBits",
                           "BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer",
                           "CreateFastTrieveSkeletonFile",
                           "CreateEmptyChangeLogFile",
                           "KVFlat_CreateDB",
                           "KVFlat_CreateMasterDB",
                           "FM_XMLNode_OpenOutputFileHandle",
                           "FM_XMLNode_CloseOutputFileHandle",
                           "FM_XMLNode_OutputToFileHandle",
                           "FM_XMLNode_OutputToBufferCallback",
                           "FM_XMLNode_CheckAttribute",
                           "BuildT1OverrideRequest",
                           "BuildT2_T3_OverrideRequest",
                           "KVWFlat_GetPQPageRdrHandle",
                           "KVWFlat_ReleasePQPageRdrHandle",
                           "KVWFlat_PQPageRdr_StartClient",
                           "KVWFlat_PQPageRdr_StartClientEx",
                           "KVWFlat_PQPageRdr_StartClient_File",
                           "KVWFlat_PQPageRdr_SeekPage",
                           "KVWFlat_PQPageRdr_SeekPageFirst",
                           "KVWFlat_PQPageRdr_SeekPageNext",
                           "KVWFlat_PQPageRdr_SeekPageTableNext",
                           "KVWFlat_PQPageRdr_SeekRowFirst",
                           "KVWFlat_PQPageRdr_SeekRowNext",
                           "KVWFlat_PQPageRdr_GetField",
                           "KVWFlat_PQPageRdr_GetFieldAndType",
                           "KVWFlat_PQPageRdr_GetKeywordData",
                           "KVWFlat_PQPageRdr_GetKeywordDataFirst",
                           "KVWFlat_PQPageRdr_GetKeywordDataNext",
                           "KVWFlat_PQPageRdr_GetQKeywordDataFirst",
                           "KVWFlat_PQPageRdr_GetQKeywordDataNext",
                           "KVWFlat_PQPageRdr_GetSystemData",
                           "KVW_FLAT_GetPrintQueueHdr"}) {
    // EXPECT lets the loop go on, so one run reports all the missing names. The name is streamed
    // because the failed expression reads the same for each entry.
    EXPECT_NE(lib->Symbol(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace kvw
