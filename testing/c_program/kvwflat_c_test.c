/*
 * A C caller of the library that sees nothing but kvwflat.h: on a data root
 * with a committed family (made by kvw_flat_fixture) it reads, sets and
 * commits a record and a variable, records audit events, asks the queries
 * and closes. Built as C89 and as C99. Usage: kvwflat_c_test <data root>.
 * Exit code 0 when every check passed.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kvwflat/kvwflat.h"

static int g_passed = 0;
static int g_failed = 0;

/* A failure is counted and printed but does not stop the run, so one run reports all failures.
   Code that depends on a result, such as a handle, must therefore test it again itself. */
static void Check(int ok, const char* what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    printf("FAILED: %s\n", what);
  }
}

/* The calling convention is part of the type the library calls through, so KVW_CALL has to stay. A
   null text is replaced because printf must not get null for a string. */
static int KVW_CALL OnMessage(int category, int code, const char* text) {
  printf("message %d %d %s\n", category, code, text != NULL ? text : "");
  return 0;
}

/* A host path handed over by the test driver, in the form of the target. */
static void HostPath(const char* in, char* out, size_t size) {
  size_t i = 0;
  size_t o = 0;
#if defined(_WIN32)
  /* An absolute path such as "/tmp/x" becomes "Z:\tmp\x". The size test leaves room for the two
     drive characters and the terminator. */
  if (in[0] == '/' && size > 2) {
    out[o++] = 'Z';
    out[o++] = ':';
  }
#endif
  /* Keeps one byte for the terminator; a path that does not fit is cut off. */
  for (; in[i] != '\0' && o + 1 < size; ++i) {
#if defined(_WIN32)
    out[o++] = in[i] == '/' ? '\\' : in[i];
#else
    out[o++] = in[i];
#endif
  }
  out[o] = '\0';
}

static void CheckLayout(void) {
#if defined(_WIN32) && !defined(_WIN64)
  /* The offsets hold for four-byte pointers, so they are checked on 32-bit Windows only. The sizes
     after this block are expected on every target. */
  Check(sizeof(FlatInit_t) == 64, "FlatInit_t is 64 bytes");
  Check(offsetof(FlatInit_t, taxType) == 4, "taxType at 4");
  Check(offsetof(FlatInit_t, taxYear) == 8, "taxYear at 8");
  Check(offsetof(FlatInit_t, clientDb) == 12, "clientDb at 12");
  Check(offsetof(FlatInit_t, key) == 16, "key at 16");
  Check(offsetof(FlatInit_t, keyLen) == 20, "keyLen at 20");
  Check(offsetof(FlatInit_t, versionValue) == 24, "versionValue at 24");
  Check(offsetof(FlatInit_t, versionLen) == 28, "versionLen at 28");
  Check(offsetof(FlatInit_t, versionData) == 32, "versionData at 32");
  Check(offsetof(FlatInit_t, appNumber) == 36, "appNumber at 36");
  Check(offsetof(FlatInit_t, userId) == 40, "userId at 40");
  Check(offsetof(FlatInit_t, auditEvents) == 44, "auditEvents at 44");
  Check(offsetof(FlatInit_t, auditSysEvents) == 48, "auditSysEvents at 48");
  Check(offsetof(FlatInit_t, featureMode) == 52, "featureMode at 52");
  Check(offsetof(FlatInit_t, options) == 56, "options at 56");
  Check(offsetof(FlatInit_t, optionsAll) == 60, "optionsAll at 60");
#endif
  Check(sizeof(KVW_BOOL) == 1, "booleans are one byte");
  Check(sizeof(PrintKwQuery_t) == 28, "PrintKwQuery_t is 28 bytes");
}

int main(int argc, char** argv) {
  /* All variables stand at the start of a block, as C89 requires. */
  char root[300];
  FlatInit_t init;
  CFamFile* handle;
  unsigned char record[2000];
  unsigned char again[2000];
  unsigned length = 0;
  unsigned length2 = 0;
  int err = 0;
  char value[32];
  char members[511];
  char plans[10];
  char path[300];
  int year = 0;
  int type = 0;
  int first = 0;
  int last = 0;

  if (argc != 2) {
    printf("usage: kvwflat_c_test <data root>\n");
    return 2;
  }
  HostPath(argv[1], root, sizeof root);
  CheckLayout();
  /* Set before the library is initialised, so that messages from the initialisation are printed
     too. */
  Check(KVFlat_SetCallBack(KVFLAT_CALLBACK_MESSAGE, 0, (KvFlatCallback)OnMessage) == 0,
        "message callback set");

  /* Fields not assigned below, such as clientDb and the version fields, stay zero. */
  memset(&init, 0, sizeof init);
  init.rootPath = root;
  init.taxType = 1;
  init.taxYear = 2020;
  init.key = "fixture-key";
  /* The length of the key without its terminator. Key and length must match those the fixture used
     when it wrote the family file. */
  init.keyLen = 11;
  init.appNumber = 3;
  init.userId = "capi";
  init.auditEvents = 1;
  init.auditSysEvents = 1;
  Check(KVFlat_InitEx(&init) == 1, "KVFlat_InitEx");

  /* A record: read, changed, committed, read back. */
  handle = KVFlat_GetFamHandle(100, 0, 0, &err);
  Check(handle != NULL, "family handle");
  if (handle != NULL) {
    Check(
        KVFlat_GetRec(handle, 100, KVFLAT_REC_YEARLY, 0, record, sizeof record, &length, &err) == 1,
        "yearly record read");
    /* The comparison after the commit skips 18 bytes, so a record has to be longer than that for
       the test to mean anything. */
    Check(length > 20 && length < sizeof record, "yearly record length");
    /* An exclusive or with a nonzero value changes the byte whatever it held. The last byte lies
       outside the 18 that are skipped later, so a lost change is noticed. */
    record[length - 1] ^= 0x55;
    Check(KVFlat_SetRec(handle, 100, KVFLAT_REC_YEARLY, 0, record, length, &err) == 1,
          "yearly record set");
    Check(KVFlat_SetVarValue(handle, 100, "CVAR", "42") == 1, "variable set");
    /* The second argument 1 commits the changes on release; the later releases pass 0, as they
       have nothing to store. The handle must not be used afterwards. */
    Check(KVFlat_ReleaseFamHandle(handle, 1, &err) == 1, "commit");
  }
  /* The year is given here, while the first handle was asked for with 0. Finding the same record
     again shows that 0 selects the year from the initialisation. */
  handle = KVFlat_GetFamHandle(100, 2020, 0, &err);
  Check(handle != NULL, "family handle again");
  if (handle != NULL) {
    Check(
        KVFlat_GetRec(handle, 100, KVFLAT_REC_YEARLY, 0, again, sizeof again, &length2, &err) == 1,
        "yearly record read again");
    /* The first 18 bytes are partly the library's own. */
    Check(length2 == length && memcmp(record + 18, again + 18, length - 18) == 0,
          "yearly record as committed");
    /* The comparison runs only when the call succeeded, so an unfilled buffer is not read. */
    Check(KVFlat_GetVarValue(handle, 100, "CVAR", value, sizeof value) == 1 &&
              strcmp(value, "42") == 0,
          "variable read back");
    Check(KVFlat_GetVarValue(handle, 100, "NONE", value, sizeof value) == KVFLAT_VAR_NOT_FOUND,
          "missing variable");
    Check(KVFlat_AccessRec(handle, 101, KVFLAT_REC_YEARLY, 0) == 1, "dependant's record exists");
    KVFlat_ReleaseFamHandle(handle, 0, &err);
  }

  /* Audit events. */
  Check(KVAudit_RecordEvent(5, 100, 1, 2, 3, "from C") != 0, "family event");
  Check(KVAudit_RecordSysEvent(7, 1, 2, 3, "") != 0, "system event");
  handle = KVFlat_GetFamHandle(100, 0, 0, &err);
  if (handle != NULL) {
    unsigned char section[400];
    /* The section must hold exactly two events, and the one recorded above is the second: its
       first byte is the code 5, and its text starts at byte 48. Comparing seven bytes includes the
       terminator of "from C". */
    Check(KVFlat_GetRec(handle, 0, KVFLAT_REC_AUDIT, 0, section, sizeof section, &length, &err) ==
                  1 &&
              length == 2 * KVAUDIT_EVENT_SIZE && section[KVAUDIT_EVENT_SIZE] == 5 &&
              memcmp(section + KVAUDIT_EVENT_SIZE + 48, "from C", 7) == 0,
          "audit section");
    KVFlat_ReleaseFamHandle(handle, 0, &err);
  }

  /* File analysis: no section of the family file has a problem. */
  {
    KVFlatAnalysisEntry_t entries[40];
    unsigned char header[KVFLAT_FILE_HEADER_SIZE];
    /* Starts at -1 so that the zero expected below can only have been written by the call. */
    int count = -1;
    int version = -1;
    int date = -1;
    Check(KVFlat_AnalyseFile(100, 2020, header, entries, &count, 40, 1, &version,
                             &date) == 0 &&
              count == 0 && memcmp(header, "KVLYN", 6) == 0,
          "file analysis");
  }

  /* Queries. */
  Check(KVWFlat_GetFamilyInfo(root, 0, 100, 100, 1, 2020, members, plans) == 0, "family info");
  Check(strcmp(members, "100 0 101 102") == 0, "members text");
  Check(strcmp(plans, "PB") == 0, "plans text");
  /* The fixture gave the head records for plans 0 and 2 but none for plan 1, which is why this
     check and the next expect opposite answers. */
  Check(KVWFlat_IsActivePlan(100, 100, 2, 2020) != 0, "plan 2 active");
  Check(KVWFlat_IsActivePlan(100, 100, 1, 2020) == 0, "plan 1 not active");
  Check(KVWFlat_GetFilePath(path, sizeof path, 100, 0) != 0 && strstr(path, "100.P20") != NULL,
        "file path");
  /* The path is compared with root and not with argv[1], because the library was given the
     converted form. */
  Check(KVWFlat_GetDatabaseParams(path, sizeof path, &year, &type) != 0 && year == 2020 &&
            type == 1 && strcmp(path, root) == 0,
        "database params");
  Check(GetYearRange(&first, &last) != 0 && first <= 2020 && last >= 2020, "year range");

  /* Comes after the queries, which use the data root and year set at initialisation. */
  Check(KVFlat_Close() == 1, "close");
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
