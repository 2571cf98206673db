/*
 * Formats engine messages into one text for ReportMessage, or passes a finished text on with its
 * code.
 */
#include "engine/report.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/context.h"

namespace kvw::engine {

void Report(int kind, const char* format, ...) {
  if (Ctx().messageCallback == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ReportMessage(kind, 0, text);
}

void ReportCode(int kind, int code, const char* text) { ReportMessage(kind, code, text); }

}  // namespace kvw::engine
