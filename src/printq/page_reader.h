// Page-reader handles: what companion programs use to read what was printed
// for a member. A handle opens a client's family file and member, finds a page
// of a form (optionally a table on it, and a field value that identifies the
// page), walks the table's rows and reads field values by keyword; beside the
// printed values it reads the member's keyword data and a few system values.
//
// Every function takes the handle first and fails (false) with a null one.
// Functions with an output text empty it first when they can (out not null,
// length at least 1), never write past length bytes, and deliver at most
// length - 1 characters and a NUL. Booleans are one byte.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"
#include "printq/print_kw_source.h"

// The booleans of these functions are one byte on every target.
static_assert(sizeof(bool) == 1);

struct PQPageRdr;

// A new handle, or null when memory is short.
KVW_C_API PQPageRdr* KVWFlat_GetPQPageRdrHandle(void);
// Deletes the handle with its page, record manager and family file; null is ignored.
KVW_C_API void KVWFlat_ReleasePQPageRdrHandle(PQPageRdr* handle);

// Starts a member of the family file of the library's tax type for a tax year
// (0: the library's year); the file is read anew at every start and never
// created. StartClient reads the print queue (selector 0), StartClientEx the
// queue of a selector: 1..8 a plan's, 40 the federal and 50 the Quebec
// snapshot. False (no client started) when the file or the member is missing;
// *error: the family file's code.
KVW_C_API bool KVWFlat_PQPageRdr_StartClient(PQPageRdr* handle, int32_t fileNumber,
                                             int32_t memberId, int taxYear, int* error);
KVW_C_API bool KVWFlat_PQPageRdr_StartClientEx(PQPageRdr* handle, int32_t fileNumber,
                                               int32_t memberId, int selector, int taxYear,
                                               int* error);
// The same from a family file's path (the last argument is not used).
KVW_C_API bool KVWFlat_PQPageRdr_StartClient_File(PQPageRdr* handle, const char* path,
                                                  int32_t memberId, int selector, int taxYear,
                                                  int unused);

// Page codes: a form code of three characters, optionally followed by ':'
// and a table number (F01:3 or F01:T3); a code beginning with '*' matches
// any page. With keyword 0 any page of the code is taken; otherwise the page
// must hold a field of that keyword whose text equals text (ignoring case; a
// null or empty text accepts any value). *error: 1 when the found element is
// no page start, or the code of a buffer that could not be read when the
// stream ended there.
KVW_C_API bool KVWFlat_PQPageRdr_SeekPage(PQPageRdr* handle, const char* pageCode, int keyword,
                                          const char* text, int* error);
KVW_C_API bool KVWFlat_PQPageRdr_SeekPageFirst(PQPageRdr* handle, const char* pageCode, int keyword,
                                               const char* text, int* error);
// The next such page after the current one; a table part of the code is
// ignored and no table is chosen.
KVW_C_API bool KVWFlat_PQPageRdr_SeekPageNext(PQPageRdr* handle, const char* pageCode, int keyword,
                                              const char* text, int* error);
KVW_C_API bool KVWFlat_PQPageRdr_SeekPageTableNext(PQPageRdr* handle, const char* pageCode,
                                                   int keyword, const char* text, int* error);

// The rows of the chosen table, regrouped by the column keywords.
KVW_C_API bool KVWFlat_PQPageRdr_SeekRowFirst(PQPageRdr* handle, const int* columns, int count,
                                              int unused);
KVW_C_API bool KVWFlat_PQPageRdr_SeekRowNext(PQPageRdr* handle, int unused);

// The value of the keyword on the current page, table or row. Keyword -1
// with length above 3 gives the current form code; with sum, the total of
// every field of the keyword ("%.2f").
KVW_C_API bool KVWFlat_PQPageRdr_GetField(PQPageRdr* handle, int keyword, char* out, int length,
                                          bool sum);
// The value and the stream code of the element it came from.
KVW_C_API bool KVWFlat_PQPageRdr_GetFieldAndType(PQPageRdr* handle, int keyword, char* out,
                                                 int length, int* type);

// The member's keyword data (see print_kw_source.h).
KVW_C_API bool KVWFlat_PQPageRdr_GetKeywordData(PQPageRdr* handle, const PrintKwQuery_t* query,
                                                char* out, int length);
KVW_C_API bool KVWFlat_PQPageRdr_GetKeywordDataFirst(PQPageRdr* handle, int keywordAndInstance,
                                                     char* out, int length, int* position);
KVW_C_API bool KVWFlat_PQPageRdr_GetKeywordDataNext(PQPageRdr* handle, int keywordAndInstance,
                                                    char* out, int length, int* position);
KVW_C_API bool KVWFlat_PQPageRdr_GetQKeywordDataFirst(PQPageRdr* handle,
                                                      const PrintKwQuery_t* query, char* out,
                                                      int length, int* position);
KVW_C_API bool KVWFlat_PQPageRdr_GetQKeywordDataNext(PQPageRdr* handle, const PrintKwQuery_t* query,
                                                     char* out, int length, int* position);

// System values 1..15 of the started member (true for those items even when
// nothing was delivered; a text that does not fit in length is delivered empty).
KVW_C_API bool KVWFlat_PQPageRdr_GetSystemData(PQPageRdr* handle, int item, char* out, int length);

// The first 100 bytes of a print queue's buffer 0 (its fixed header) for
// selector 0..6 (the plans' print queues; 30 is plan 0's), 40 or 50, compared
// as an unsigned byte. length must be exactly 100. *error: -1 for a null
// buffer or a selector outside the list, else 0 or the family file's code.
KVW_C_API bool KVW_FLAT_GetPrintQueueHdr(int32_t fileNumber, int32_t memberId, int selector,
                                         void* buffer, int length, unsigned* receivedLength,
                                         int* error);
