// Messages of the engine: one text line to the host's message callback with a
// kind (the callback's category) and code 0.
#pragma once

namespace kvw::engine {

void Report(int kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Same, with a code other than 0.
void ReportCode(int kind, int code, const char* text);

}  // namespace kvw::engine
