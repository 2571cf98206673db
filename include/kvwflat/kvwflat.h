/*
 * kvwflat.h: the C interface of the kvwflat library (libkvwflat.so,
 * kvwflat.dll with its import library kvwflat.lib).
 *
 * This one header declares every exported C function of the library, the
 * initialisation record, the callback types and the constants callers need.
 * It compiles as C89, C99 and C++. The library's classes are opaque here:
 * callers hold pointers to them and pass them back.
 *
 * ABI
 *   - Integers: int is 32 bits; every number the interface describes as long
 *     is int32_t. unsigned is 32 bits.
 *   - Booleans (KVW_BOOL) are one byte: 0 false, 1 true.
 *   - Functions and callbacks use the platform's default C calling
 *     convention, spelled KVW_CALL (__cdecl on 32-bit Windows). The DLL exports
 *     them by their plain, undecorated names.
 *   - FlatInit_t lies at the offsets given beside its fields on 32-bit
 *     Windows (every field 4 bytes); on x86-64 it has the same fields in the
 *     same order, each naturally aligned.
 *   - Texts are bytes ended by a NUL; sizes passed with output buffers count
 *     the NUL.
 *
 * Adding an exported function
 *   Declare it in the section of its subsystem below, with KVW_API before the
 *   result type and KVW_CALL before the name, using only C types. Define it in
 *   a source file that includes this header (directly or through the
 *   subsystem's own header), so the compiler checks the definition against
 *   this declaration. Then list its name in flatapi/library_exports_test.cpp.
 *   Keep each subsystem's declarations together, in its own section.
 */
#ifndef KVWFLAT_KVWFLAT_H
#define KVWFLAT_KVWFLAT_H

#include <stddef.h>
#include <stdint.h>

/* ----- linkage ------------------------------------------------------------ */

#if defined(_WIN32)
#define KVW_CALL __cdecl
#else
#define KVW_CALL
#endif

#if !defined(KVW_API)
#if defined(KVW_BUILDING)
#if defined(_WIN32)
#define KVW_API __declspec(dllexport)
#else
#define KVW_API __attribute__((visibility("default")))
#endif
#elif defined(KVW_STATIC) || !defined(_WIN32)
#define KVW_API
#else
#define KVW_API __declspec(dllimport)
#endif
#endif

#ifdef __cplusplus
#define KVW_EXTERN_C extern "C"
#define KVW_EXTERN_C_BEGIN extern "C" {
#define KVW_EXTERN_C_END }
#else
#define KVW_EXTERN_C extern
#define KVW_EXTERN_C_BEGIN
#define KVW_EXTERN_C_END
#endif

#ifdef __cplusplus
typedef bool KVW_BOOL;
#else
typedef unsigned char KVW_BOOL;
#endif

/* ----- opaque types ------------------------------------------------------- */

#ifdef __cplusplus
class CFamFile;
class CBtrvEx;
class FM_XMLNode;
struct FastTrieveFileSpec;
struct PQPageRdr;
#else
typedef struct CFamFile CFamFile;         /* a family handle */
typedef struct CBtrvEx CBtrvEx;           /* an open client database file */
typedef struct FM_XMLNode FM_XMLNode;     /* an XML node */
typedef struct FastTrieveFileSpec FastTrieveFileSpec; /* KVW_ENGINE_FILE_SPEC_SIZE bytes */
typedef struct PQPageRdr PQPageRdr;       /* a page-reader handle */
#endif

/* Size of an engine data file header (FastTrieveFileSpec). */
#define KVW_ENGINE_FILE_SPEC_SIZE 1892

KVW_EXTERN_C_BEGIN

/* ========================================================================== */
/* Process context and callbacks                                              */
/* ========================================================================== */

/* Callback kinds of KVFlat_SetCallBack. */
#define KVFLAT_CALLBACK_PROGRESS 1
#define KVFLAT_CALLBACK_MESSAGE 2
#define KVFLAT_CALLBACK_LOG 3

/* Message callback: a category, a code and a one-line text. Where the library
 * offers a retry, the answer 1 asks for it. */
typedef int(KVW_CALL* KvMessageCallback)(int category, int code, const char* text);
/* Progress callback: the registered value, an event number and a text; -1
 * cancels the run. */
typedef int(KVW_CALL* KvProgressCallback)(int value, int event, const char* text);
/* Log callback: the registered value, a level and a text. */
typedef void(KVW_CALL* KvLogCallback)(int value, int level, const char* text);
/* Any of the three, as KVFlat_SetCallBack takes it: cast the callback to
 * this type (a cast between function pointer types keeps the function). */
typedef void(KVW_CALL* KvFlatCallback)(void);

/* Stores the callback of a kind (null removes it) and, for kinds 1 and 3, its
 * value. 0, or -1 for another kind (nothing changes). */
KVW_API int KVW_CALL KVFlat_SetCallBack(int kind, int value, KvFlatCallback callback);

/* ========================================================================== */
/* Flat interface frame                                                       */
/* ========================================================================== */

/* Bits of FlatInit_t.options, and the optionsAll value that turns both on. */
#define KVFLAT_OPTION_STATUS1 0x01
#define KVFLAT_OPTION_STATUS2 0x10
#define KVFLAT_OPTIONS_ALL 32

/* Longest data root, in characters. */
#define KVFLAT_MAX_ROOT 255
/* Longest version stamp, in bytes. */
#define KVFLAT_MAX_VERSION_DATA 100

/* The initialisation record. KVFlat_Init reads rootPath through versionData;
 * KVFlat_InitEx reads all fields. Offsets are those of 32-bit Windows. */
typedef struct FlatInit_t {
  const char* rootPath;     /*  0 data root, at most 255 characters */
  int32_t taxType;          /*  4 1..4; 0 means 1 */
  int32_t taxYear;          /*  8 e.g. 2020; 0 stops after root, type and year */
  CBtrvEx* clientDb;        /* 12 open client database file, or null */
  const void* key;          /* 16 scrambling key */
  int32_t keyLen;           /* 20 its length in bytes, at least 1 */
  int32_t versionValue;     /* 24 first 4 bytes of the version stamp */
  uint32_t versionLen;      /* 28 length of versionData, at most 100 */
  const void* versionData;  /* 32 version stamp, or null for none */
  int32_t appNumber;        /* 36 application number (low 16 bits kept) */
  const char* userId;       /* 40 user id (first 4 characters); null keeps the last */
  int32_t auditEvents;      /* 44 non-zero: record family events */
  int32_t auditSysEvents;   /* 48 non-zero: record system events */
  int32_t featureMode;      /* 52 value for KVFlatOp operation 10 */
  int32_t options;          /* 56 KVFLAT_OPTION_* bits */
  int32_t optionsAll;       /* 60 KVFLAT_OPTIONS_ALL turns both status options on */
} FlatInit_t;

/* Sets the data root, tax type, year, key and version stamp and creates the
 * library's managers. 1, or 0 at the first failure (what was set stays set). */
KVW_API int KVW_CALL KVFlat_Init(const FlatInit_t* init);
/* KVFlat_Init, then the user id, application number, audit switches, computer
 * name, feature mode and status options. The result of KVFlat_Init. */
KVW_API int KVW_CALL KVFlat_InitEx(const FlatInit_t* init);
/* Deletes the managers and the scrambler. Family handles still open can no
 * longer commit or write (KVFLAT_ERR_KEY_CHANGED). Always 1. */
KVW_API int KVW_CALL KVFlat_Close(void);

/* Family-level record types for member id 0. */
#define KVFLAT_REC_FAMILY 5  /* the family record (read only) */
#define KVFLAT_REC_AUDIT 14  /* the audit section */
/* Member record types used by the flat functions. */
#define KVFLAT_REC_PERMANENT 1
#define KVFLAT_REC_VARIABLES 2
#define KVFLAT_REC_YEARLY 22
#define KVFLAT_REC_PRINT_QUEUE 30
#define KVFLAT_REC_SNAPSHOT_FED 40
#define KVFLAT_REC_SNAPSHOT_QUE 50
/* Plans 0..6 (P, A..F). */
#define KVFLAT_MAX_PLAN 6

/* Detailed codes (err) beside the container's and the family file's. */
#define KVFLAT_ERR_MISSING 4          /* family file missing or newly created */
#define KVFLAT_ERR_COMMIT_REFUSED 12  /* the family could not be read safely */
#define KVFLAT_ERR_WRITE_PATH 99      /* a write was entered */
#define KVFLAT_ERR_NO_CONTAINER 995   /* commit without a file */
#define KVFLAT_ERR_LOCKED 777         /* another user holds the family */
#define KVFLAT_FILE_ERR_BADTYPE 0x500001
#define KVFLAT_FILE_ERR_NOTINIT 0x500002
#define KVFLAT_FILE_ERR_COPY 0x500003
#define KVFLAT_FILE_ERR_MOVE 0x500004
#define KVFLAT_FILE_ERR_NOFILE 0x500005
#define KVFLAT_FILE_ERR_WRITE 0x500006
#define KVFLAT_FILE_ERR_NOMEM 0x500007
#define KVFLAT_FILE_ERR_NOSECTION 0x500008
#define KVFLAT_FILE_ERR_OPEN 0x500009
#define KVFLAT_FILE_ERR_READ 0x50000A
#define KVFLAT_FILE_ERR_HEADER 0x50000B
#define KVFLAT_FILE_ERR_SIGNATURE 0x50000C
#define KVFLAT_FILE_ERR_SEEK 0x50000D
#define KVFLAT_FILE_ERR_TEMP 0x50000E
#define KVFLAT_FILE_ERR_DIRSIZE 0x50000F     /* also: the record does not fit the buffer */
#define KVFLAT_ERR_TOO_LARGE 0x510001 /* a member record too large to store */
/* The handle was opened under a scrambler that KVFlat_Close or a re-keying
 * replaced: it may still read, but never writes or commits. */
#define KVFLAT_ERR_KEY_CHANGED 0x520001

/* Opens the family file of a file number for a year (<= 0: the library's
 * year) and loads it. Null when no path can be built or it cannot be loaded.
 * reserved and err are not used. */
KVW_API CFamFile* KVW_CALL KVFlat_GetFamHandle(int32_t fileNumber, int year, int reserved,
                                              int* err);
/* Commits the family when commit is non-zero (that result), then deletes the
 * handle. 1 without commit; 0 for a null handle. */
KVW_API int KVW_CALL KVFlat_ReleaseFamHandle(CFamFile* handle, int commit, int* err);
/* Reads one record into buffer (size bytes). Member id 0 reads the family
 * level records 5 and 14 whole: 0 with KVFLAT_FILE_ERR_DIRSIZE when it does not fit.
 * Records 30 and 40, and 50 into exactly 100 bytes, may be cut to size. 1 on
 * success with *length the bytes delivered; 0 otherwise. */
KVW_API int KVW_CALL KVFlat_GetRec(CFamFile* handle, int32_t memberId, int recordType, int plan,
                                   void* buffer, unsigned size, unsigned* length, int* err);
/* Stores a record: a member's record until the commit; member id 0 record 14
 * written at once as the audit section. 1 on success. */
KVW_API int KVW_CALL KVFlat_SetRec(CFamFile* handle, int32_t memberId, int recordType, int plan,
                                   const void* data, unsigned length, int* err);
/* 1 when the member has the record of that type and plan. */
KVW_API int KVW_CALL KVFlat_AccessRec(CFamFile* handle, int32_t memberId, int recordType,
                                      int plan);

/* ========================================================================== */
/* Control operations                                                         */
/* ========================================================================== */

/* Ten operations by number (1..10); see the library's documentation. */
KVW_API intptr_t KVW_CALL KVFlatOp(int operation, void* object, void* inout);

/* ========================================================================== */
/* Variables                                                                  */
/* ========================================================================== */

/* Results beside 1 (done) and 0 (record not read / not written). */
#define KVFLAT_VAR_NOT_FOUND (-2)
#define KVFLAT_VAR_TOO_LONG (-4)     /* value longer than the buffer, or than 20,480 */
#define KVFLAT_VAR_BAD_NAME_LEN (-5) /* name longer than 32 characters */
#define KVFLAT_VAR_BAD_TEXT (-6)     /* a double quote, or "/>" in the value */
#define KVFLAT_VAR_FULL (-7)         /* the record would grow too long */
#define KVFLAT_VAR_NO_NAME (-8)
#define KVFLAT_VAR_NO_MEMORY (-99)
#define KVFLAT_VAR_MAX_NAME 32
#define KVFLAT_VAR_MAX_VALUE 20480

/* The value of a member's variable into buffer (length bytes, NUL included). */
KVW_API int KVW_CALL KVFlat_GetVarValue(CFamFile* handle, int32_t memberId, const char* name,
                                        char* buffer, int length);
/* Sets (an empty or null value removes) a member's variable; the record
 * reaches the file with the family's commit. */
KVW_API int KVW_CALL KVFlat_SetVarValue(CFamFile* handle, int32_t memberId, const char* name,
                                        const char* value);

/* ========================================================================== */
/* Print-queue lock                                                           */
/* ========================================================================== */

/* Detailed codes of KVFlat_LockPrintQForJur beside the family file's and the
 * container's (a member record's read or write code passes through). */
#define KVFLAT_LOCK_NO_QUEUE 1      /* locking: the member has no print queue */
#define KVFLAT_LOCK_QUEBEC_HELD 4   /* locking Quebec: its snapshot is locked already */
#define KVFLAT_LOCK_NOT_LOCKED 5    /* unlocking: the jurisdiction is not locked */
#define KVFLAT_JURISDICTION_QUEBEC 2 /* snapshot records 50..59; any other number: 40..49 */

/* lock non-zero: freezes the member's print queue (records 30.. of plan 0, as
 * far as its chain reaches) as the jurisdiction's snapshot and sets the
 * variables LOCKn (now) and, the first time, LOCKnORIG; a federal lock is
 * renewed by locking again. lock 0: removes the snapshot and the print queue,
 * clears LOCKn and sets UNLOCKn. Either way the member is committed (no
 * release with commit is needed) and an audit event (33 or 34) is recorded.
 * 1, or 0 with *error set (err may be null); on failure the variables are as
 * they were. */
KVW_API int KVW_CALL KVFlat_LockPrintQForJur(CFamFile* handle, int32_t memberId, KVW_BOOL lock,
                                             int jurisdiction, int* error);

/* ========================================================================== */
/* File analysis                                                              */
/* ========================================================================== */

/* The family file header that KVFlat_AnalyseFile copies out. */
#define KVFLAT_FILE_HEADER_SIZE 144
/* Status of a section too short to hold a record header, or whose record
 * would unpack to more than 65,535 bytes (it is not unpacked). */
#define KVFLAT_ANALYSIS_NOT_UNPACKED 9

/* One section of a family file (15 32-bit words, 60 bytes). */
typedef struct KVFlatAnalysisEntry_t {
  char name[16];       /*  0 section name ("yearly", "family", "???"), NUL-padded */
  int32_t member;      /* 16 member number; 0 for family-level sections */
  int32_t section;     /* 20 section number */
  int32_t recordType;  /* 24 0 when not a member section */
  int32_t offset;      /* 28 of its data in the file (directory) */
  int32_t length;      /* 32 of its data (directory) */
  int32_t dataLength;  /* 36 from its record header; 0 when not taken */
  int32_t time;        /* 40 of its last write (directory) */
  int32_t status;      /* 44 0 sound; a container code (FILE_ERR_READ for data cut
                          by the file's end), an unpack code, or 9 */
  int32_t sizeCheck;   /* 48 1 compressed length + 18 is the directory length, -1 it
                          is not, 0 not checked (sections 4, 6, 14; no header) */
  int32_t version;     /* 52 print-queue-like records (11, 12, 30, 40, 50): the
                          buffer header's version; yearly and carry-forward
                          records: their 16-bit value at offset 4; else 0 */
  int32_t date;        /* 56 print-queue-like records: the buffer header's date */
} KVFlatAnalysisEntry_t;

/* Lists the sections of the family file of clientId for taxYear in directory
 * order, with a verdict on each; the file is read once, under one exclusive
 * open, and never created or changed. header (KVFLAT_FILE_HEADER_SIZE bytes,
 * or null) receives the file header as read. Up to capacity entries go to
 * entries (only those with a non-zero status when problemsOnly), their number
 * to *count; *version and *date receive member 1's print-queue version and
 * date (plan 0), *version that of its carry-forward record where it comes
 * later. 0 when the file was read, -1 when it cannot be had or its header
 * or directory is not sound (count 0; the header as read), or for bad
 * arguments (null count, entries, version or date, capacity <= 0; nothing is
 * written then). */
KVW_API int KVW_CALL KVFlat_AnalyseFile(int32_t clientId, int taxYear, void* header,
                                        KVFlatAnalysisEntry_t* entries, int* count, int capacity,
                                        KVW_BOOL problemsOnly, int* version, int* date);

/* ========================================================================== */
/* Family information, client search and plan queries                         */
/* ========================================================================== */

/* Members text (at least 511 bytes) and plans text (at least 10 bytes) of a
 * member; 0 when the member has a plan, -1 otherwise. */
KVW_API int KVW_CALL KVWFlat_GetFamilyInfo(const char* root, int unused, int32_t fileNumber,
                                           int32_t memberId, int taxType, int taxYear,
                                           char* members, char* plans);
KVW_API KVW_BOOL KVW_CALL KVWFlat_IsActivePlan(int32_t fileNumber, int32_t memberId, int plan,
                                               int taxYear);
/* 1 the plan exists, 0 it does not, -1 the key or the family file failed. */
KVW_API int KVW_CALL KVWFlat_IsActivePlan2(const char* root, const char* keyText,
                                           int32_t fileNumber, int32_t memberId, int taxType,
                                           int plan, int taxYear);
KVW_API KVW_BOOL KVW_CALL KVWFlat_GetFilePath(char* path, int pathLength, int32_t clientId,
                                              int taxYear);
KVW_API KVW_BOOL KVW_CALL KVWFlat_GetDatabaseParams(char* root, int rootLength, int* taxYear,
                                                    int* taxType);
/* Results of KVWFlat_FindClientIDsMatchingSinAndClientcode. */
#define KVFLAT_SEARCH_BAD_ARGUMENT (-2)
#define KVFLAT_SEARCH_NO_DATABASE (-3)
#define KVFLAT_SEARCH_FAILED (-5)
#define KVFLAT_SEARCH_FULL (-6)
KVW_API int KVW_CALL KVWFlat_FindClientIDsMatchingSinAndClientcode(int32_t sin,
                                                                   const char* clientCode,
                                                                   int32_t* ids, int capacity,
                                                                   int* count);
KVW_API KVW_BOOL KVW_CALL GetYearRange(int* firstYear, int* lastYear);
/* Whether a summary record marks its client inactive. */
KVW_API KVW_BOOL KVW_CALL IsInactive(const void* summaryRecord);

/* ========================================================================== */
/* Audit log                                                                  */
/* ========================================================================== */

#define KVAUDIT_EVENT_SIZE 80
#define KVAUDIT_SYS_EVENT_SIZE 48
/* Largest audit section (bytes of records). */
#define KVAUDIT_SECTION_LIMIT 102400

/* Appends an event record to the family's audit section. 0 when event auditing
 * is off; otherwise 1, also when the record could not be stored (the loss is
 * reported to the message callback). */
KVW_API KVW_BOOL KVW_CALL KVAudit_RecordEvent(uint16_t event, int32_t fileNumber, int value1,
                                              int value2, int value3, const char* text);
/* Appends a system-event record to the tax type's audit file. */
KVW_API KVW_BOOL KVW_CALL KVAudit_RecordSysEvent(int event, int value1, int value2, int value3,
                                                 const char* text);

/* ========================================================================== */
/* Record packing and keys                                                    */
/* ========================================================================== */

/* Size of the header of every record buffer. */
#define KVW_REC_HEADER_SIZE 18

KVW_API int32_t KVW_CALL KVW_FLAT_GetDataLenFromHeader(const void* header);
KVW_API int KVW_CALL KVW_FLAT_SetDataLenInHeader(void* header, int32_t length);
/* Compresses into dst; a stream that does not fit dstCap is cut there. */
KVW_API int KVW_CALL CompBuff(const unsigned char* src, unsigned int srcLen, unsigned char* dst,
                              unsigned int dstCap, unsigned int* outLen);
KVW_API int KVW_CALL DecompBuff(const unsigned char* src, unsigned int srcLen, unsigned char* dst,
                                unsigned int dstCap, unsigned int* outLen, int* outErr);
/* A key of outLen (1..512) bytes derived from data. */
KVW_API int KVW_CALL GenHash(const unsigned char* data, unsigned int dataLen, unsigned char* out,
                             unsigned int outLen);

/* ========================================================================== */
/* Date texts                                                                 */
/* ========================================================================== */

/* "DD-MM-YYYY": 11 bytes. */
KVW_API void KVW_CALL KVFlat_BinaryDateToDDMMYYYY(const int32_t* time, char* out);
/* "YYYY-MM-DDThh:mm:ss": 21 bytes; out + 11, or null. */
KVW_API char* KVW_CALL KVFlat_BinaryDateToYYYYDDMMHHMMSS(const int32_t* time, char* out);

/* ========================================================================== */
/* Member data                                                                */
/* ========================================================================== */

KVW_API KVW_BOOL KVW_CALL RemoveT2PermDataFromYearBuff(char* buffer, unsigned length,
                                                       unsigned* newLength, char* removed,
                                                       unsigned removedCapacity,
                                                       unsigned* removedLength);

/* ========================================================================== */
/* Summary status bits                                                        */
/* ========================================================================== */

KVW_API void KVW_CALL SetStatusBit(unsigned n, uint32_t* word);
KVW_API KVW_BOOL KVW_CALL statbitsIsOkForProcess(int process, uint32_t clientStatus,
                                                 uint32_t yearStatus);
KVW_API void KVW_CALL StatusFromBits(unsigned char* status1, unsigned char* status2,
                                     unsigned char* status3, unsigned char* status4,
                                     uint32_t clientStatus, uint32_t yearStatus, int mode,
                                     signed char code1, signed char code2, signed char code3,
                                     signed char code4);

/* ========================================================================== */
/* Record engine and database setup                                           */
/* ========================================================================== */

KVW_API int KVW_CALL BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(
    const void* buffer, unsigned length, FastTrieveFileSpec* spec);
KVW_API int KVW_CALL CreateFastTrieveSkeletonFile(const char* path, const FastTrieveFileSpec* spec,
                                                  KVW_BOOL keepExisting);
KVW_API int KVW_CALL CreateEmptyChangeLogFile(const char* path, KVW_BOOL truncate, int format);
/* Kind 1 client master database, 41 e-file database; format 2 external record
 * manager, 4 own engine. The record manager's status, -1 for bad arguments. */
KVW_API int KVW_CALL KVFlat_CreateDB(const char* path, int kind, int format, int keep);
KVW_API int KVW_CALL KVFlat_CreateMasterDB(const char* path, int keep);
/* Converts an e-file database of the external record manager into the own
 * engine's format in place, keeping the old file as "<path>_btrv"; *count
 * (when not null) the records copied. 0, or the first failing status. */
KVW_API int KVW_CALL ConvertEfileBtrieveToFtrieve(const char* path, int* count);
/* Every year's e-file database "<root>/<year>/KV<t>EI<yy>" still in the
 * external format; the first failing year's result, -1 when none needed it. */
KVW_API int KVW_CALL ConvertAllEfileBtrieveToFtrieve(const char* root, int taxType);
/* Converts the old per-year databases of 1994-2004 (firstYear..lastYear) into
 * family files: every family (clientId -1) or the one of head clientId. 1 when
 * *error ends 0; *error -1 after a cancel, else the first failure. */
KVW_API int KVW_CALL KvxFlatCtrl(const FlatInit_t* init, int lastYear, int firstYear,
                                 int32_t clientId, int* error);

/* ========================================================================== */
/* XML                                                                        */
/* ========================================================================== */

/* Output buffer of FM_XMLNode_OutputToBufferCallback. */
struct FM_XMLNodeOutputBuffer_s {
  unsigned char overflow; /* set by the first write that did not fit */
  char* buffer;
  unsigned used;     /* bytes of text, always followed by a NUL */
  unsigned capacity; /* bytes of memory at buffer */
};

KVW_API int KVW_CALL FM_XMLNode_OpenOutputFileHandle(const char* path);
KVW_API int KVW_CALL FM_XMLNode_CloseOutputFileHandle(int handle);
KVW_API int KVW_CALL FM_XMLNode_OutputToFileHandle(void* context, const char* bytes,
                                                   unsigned length);
KVW_API int KVW_CALL FM_XMLNode_OutputToBufferCallback(void* context, const char* bytes,
                                                       unsigned length);
KVW_API int KVW_CALL FM_XMLNode_CheckAttribute(const char* text, char ch, FM_XMLNode* node,
                                               const char* name, ...);

/* ========================================================================== */
/* Data-update packages                                                       */
/* ========================================================================== */

KVW_API KVW_BOOL KVW_CALL BuildT1OverrideRequest(int32_t client_id, int instance,
                                                 const char* value, void* dest,
                                                 unsigned dest_length, unsigned* length_out);
KVW_API KVW_BOOL KVW_CALL BuildT2_T3_OverrideRequest(int32_t client_id, int group_instance,
                                                     int instance, const char* value, void* dest,
                                                     unsigned dest_length, unsigned* length_out);

/* ========================================================================== */
/* Print-queue reader                                                         */
/* ========================================================================== */

/* A qualified keyword query. */
typedef struct PrintKwQuery_t {
  int32_t group;            /* keyword that opens a group, 0 for none */
  int32_t groupInstance;    /* 0 for any */
  int32_t subGroup;         /* keyword that opens a sub-group, 0 for none */
  int32_t subGroupInstance; /* 0 for any */
  int32_t target;           /* keyword wanted */
  int32_t targetInstance;   /* 0 for any; otherwise the text is cut at its first blank */
  int32_t subIndex;         /* 0: the target itself; n: its sub-entry 9950 + n */
} PrintKwQuery_t;

KVW_API PQPageRdr* KVW_CALL KVWFlat_GetPQPageRdrHandle(void);
KVW_API void KVW_CALL KVWFlat_ReleasePQPageRdrHandle(PQPageRdr* handle);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_StartClient(PQPageRdr* handle, int32_t fileNumber,
                                                        int32_t memberId, int taxYear, int* error);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_StartClientEx(PQPageRdr* handle, int32_t fileNumber,
                                                          int32_t memberId, int selector,
                                                          int taxYear, int* error);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_StartClient_File(PQPageRdr* handle, const char* path,
                                                             int32_t memberId, int selector,
                                                             int taxYear, int unused);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_SeekPage(PQPageRdr* handle, const char* pageCode,
                                                     int keyword, const char* text, int* error);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_SeekPageFirst(PQPageRdr* handle, const char* pageCode,
                                                          int keyword, const char* text,
                                                          int* error);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_SeekPageNext(PQPageRdr* handle, const char* pageCode,
                                                         int keyword, const char* text,
                                                         int* error);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_SeekPageTableNext(PQPageRdr* handle,
                                                              const char* pageCode, int keyword,
                                                              const char* text, int* error);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_SeekRowFirst(PQPageRdr* handle, const int* columns,
                                                         int count, int unused);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_SeekRowNext(PQPageRdr* handle, int unused);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetField(PQPageRdr* handle, int keyword, char* out,
                                                     int length, KVW_BOOL sum);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetFieldAndType(PQPageRdr* handle, int keyword,
                                                            char* out, int length, int* type);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetKeywordData(PQPageRdr* handle,
                                                           const PrintKwQuery_t* query, char* out,
                                                           int length);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetKeywordDataFirst(PQPageRdr* handle,
                                                                int keywordAndInstance, char* out,
                                                                int length, int* position);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetKeywordDataNext(PQPageRdr* handle,
                                                               int keywordAndInstance, char* out,
                                                               int length, int* position);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetQKeywordDataFirst(PQPageRdr* handle,
                                                                 const PrintKwQuery_t* query,
                                                                 char* out, int length,
                                                                 int* position);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetQKeywordDataNext(PQPageRdr* handle,
                                                                const PrintKwQuery_t* query,
                                                                char* out, int length,
                                                                int* position);
KVW_API KVW_BOOL KVW_CALL KVWFlat_PQPageRdr_GetSystemData(PQPageRdr* handle, int item, char* out,
                                                          int length);
/* The first 100 bytes of a member's print queue (selector 0..6, 30, 40, 50). */
KVW_API KVW_BOOL KVW_CALL KVW_FLAT_GetPrintQueueHdr(int32_t fileNumber, int32_t memberId,
                                                    int selector, void* buffer, int length,
                                                    unsigned* receivedLength, int* error);

KVW_EXTERN_C_END

#endif /* KVWFLAT_KVWFLAT_H */
