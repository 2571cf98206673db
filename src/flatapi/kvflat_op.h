// KVFlatOp: one entry point for ten small control operations, chosen by number:
// roll-over mode on and off, the scrambler's key checksum, packing and
// unpacking record buffers in place, creating and deleting a paragraph
// manager, the watched-section check of a family file, a fresh UUID text, and
// the feature switches.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

// Operations outside 1..10 do nothing and return 0.
//  1 roll-over mode on (object: const int32_t* client id, null = every client)
//  2 roll-over mode off
//  3 key checksum of the scrambler into *(int32_t*)object (0 without one)
//  4 unpack the packed record buffer at object in place; *(unsigned*)inout in:
//    packed length, out: unpacked length; returns the unpack code. It salvages:
//    a stream cut short after at least 300 bytes gives its readable start
//    with code 0 (member records refuse such a record as damaged)
//  5 new paragraph manager for the member (CFamMemAllData*) object, record 7 of
//    plan *(unsigned*)inout; the caller owns it (delete it with operation 6)
//  6 deletes the member record (a paragraph manager of operation 5) at object
//  7 pack the plain record buffer at object in place (it has room for its
//    length + 18 bytes); *(unsigned*)inout in: plain length, out: packed length
//    or 0; returns the pack code, kPackNoRoom when the packed form would not
//    fit the buffer (which is then left as it was)
//  8 watched-section check of the CKVFile at object, inout the label text of
//    the reports; -1 when a section was reported
//  9 new UUID text (FlatOpUuidText)
// 10 feature switches from the small integer passed as object
KVW_C_API intptr_t KVFlatOp(int operation, void* object, void* inout);

namespace kvw {

// The text of the last UUID made by operation 9 (empty before the first).
const char* FlatOpUuidText();

}  // namespace kvw
