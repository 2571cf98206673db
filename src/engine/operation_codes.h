// The record-manager operation codes the engine serves (the Btrieve numbering).
#pragma once

#include <cstdint>

namespace kvw::engine {

// Explicit operation numbers with gaps, on a 16-bit unscoped enum, so a code compares directly
// with a plain integer.
enum : uint16_t {
  kOpOpen = 0,
  kOpClose = 1,
  kOpInsert = 2,
  kOpUpdate = 3,
  kOpDelete = 4,
  kOpGetEqual = 5,
  kOpGetNext = 6,
  kOpGetPrevious = 7,
  kOpGetGreaterOrEqual = 9,
  kOpGetLessOrEqual = 11,
  kOpGetFirst = 12,
  kOpGetLast = 13,
  kOpCreate = 14,
  kOpStat = 15,
  kOpGetPosition = 22,
  kOpGetDirect = 23,
  kOpStepNext = 24,
  kOpStepFirst = 33,
  kOpStepLast = 34,
  kOpStepPrevious = 35,
  kOpGetByPercentage = 44,
  kOpFindPercentage = 45,
  // The three codes from here are the plain get codes plus 50: 5 gives 55, 6 gives 56.
  kOpGetKeyOnly = 55,
  kOpGetNextKeyOnly = 56,
  kOpGetPreviousKeyOnly = 57,
  kOpGetKeyOnlyNoWait = 105,
  kOpClearExtraKeyItems = 98,
  kOpAddExtraKeyItem = 99,
};

}  // namespace kvw::engine
