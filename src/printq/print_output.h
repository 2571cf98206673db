// Where the print-queue reader's standard-output messages go (the trace of
// loaded buffers, unlisted element codes). Every such message passes through
// one sink, so a program that must stay quiet (a fuzzer, a test) can replace it.
#pragma once

#include <cstdarg>

namespace kvw::pq {

using OutputSink = void (*)(const char* text);

// Installs a sink (null restores standard output); returns the previous one.
OutputSink SetOutputSink(OutputSink sink);
// Drops every message unformatted until the next SetOutputSink.
void DiscardOutput();

// Formats like printf and hands the text to the sink.
void Output(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace kvw::pq
