// What the shipped library (libkvwflat.so / kvwflat.dll) lets its callers see:
// the names callers use, and none of the names a host process may already
// hold from elsewhere (the compression library's own entry points).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "flatapi/flat_testing.h"
#include "platform/env.h"

namespace kvw {
namespace {

TEST(LibraryExportsTest, TheFlatFunctionsAreExportedByTheirPlainNames) {
  std::unique_ptr<platform::Library> lib;
  ASSERT_TRUE(platform::GetEnv()->LoadLibrary(testing::SharedLibraryPath(), &lib).ok())
      << testing::SharedLibraryPath();
  for (const char* name :
       {"KVFlat_SetCallBack", "KVFlat_BinaryDateToDDMMYYYY", "KVFlat_BinaryDateToYYYYDDMMHHMMSS",
        "KVFlatOp", "CompBuff", "DecompBuff", "GenHash", "KVW_FLAT_GetDataLenFromHeader",
        "KVW_FLAT_SetDataLenInHeader", "RemoveT2PermDataFromYearBuff", "SetStatusBit",
        "StatusFromBits", "statbitsIsOkForProcess", "CreateFastTrieveSkeletonFile",
        "BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer", "CreateEmptyChangeLogFile",
        "BuildT1OverrideRequest", "BuildT2_T3_OverrideRequest", "FM_XMLNode_CheckAttribute",
        "FM_XMLNode_OutputToBufferCallback", "g_pCSectionMap", "g_pCKVFileDir", "g_pCEncrypt",
        "g_pCSumFileMgr", "g_pCKvDb",
        // The print-queue lock and the file analysis.
        "KVFlat_LockPrintQForJur", "KVFlat_AnalyseFile",
        // Database creation.
        "KVFlat_CreateDB", "KVFlat_CreateMasterDB", "ConvertEfileBtrieveToFtrieve",
        "ConvertAllEfileBtrieveToFtrieve", "KvxFlatCtrl",
        // The print-queue reader.
        "KVW_FLAT_GetPrintQueueHdr", "KVWFlat_GetPQPageRdrHandle", "KVWFlat_ReleasePQPageRdrHandle",
        "KVWFlat_PQPageRdr_StartClient", "KVWFlat_PQPageRdr_StartClientEx",
        "KVWFlat_PQPageRdr_StartClient_File", "KVWFlat_PQPageRdr_SeekPage",
        "KVWFlat_PQPageRdr_SeekPageFirst", "KVWFlat_PQPageRdr_SeekPageNext",
        "KVWFlat_PQPageRdr_SeekPageTableNext", "KVWFlat_PQPageRdr_SeekRowFirst",
        "KVWFlat_PQPageRdr_SeekRowNext", "KVWFlat_PQPageRdr_GetField",
        "KVWFlat_PQPageRdr_GetFieldAndType", "KVWFlat_PQPageRdr_GetKeywordData",
        "KVWFlat_PQPageRdr_GetKeywordDataFirst", "KVWFlat_PQPageRdr_GetKeywordDataNext",
        "KVWFlat_PQPageRdr_GetQKeywordDataFirst", "KVWFlat_PQPageRdr_GetQKeywordDataNext",
        "KVWFlat_PQPageRdr_GetSystemData"}) {
    EXPECT_NE(lib->Symbol(name), nullptr) << name;
  }
}

TEST(LibraryExportsTest, NoCompressionLibraryNamesAndNoInternals) {
  std::unique_ptr<platform::Library> lib;
  ASSERT_TRUE(platform::GetEnv()->LoadLibrary(testing::SharedLibraryPath(), &lib).ok())
      << testing::SharedLibraryPath();
  for (const char* name : {"implode", "explode", "crc32"}) {
    EXPECT_EQ(lib->Symbol(name), nullptr) << name;
  }
#ifndef _WIN32
  // Hidden visibility: helpers of the library stay inside it (kvw::Ctx()).
  EXPECT_EQ(lib->Symbol("_ZN3kvw3CtxEv"), nullptr);
#endif
}

}  // namespace
}  // namespace kvw
