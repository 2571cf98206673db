/*
 * Formats a message into a 512-byte buffer, cutting it after 511 characters, and passes it to the
 * one current sink, unless discarding is on.
 */
#include "printq/print_output.h"

#include <cstdio>

namespace kvw::pq {
namespace {

void StandardOutput(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

OutputSink g_sink = &StandardOutput;
bool g_discard = false;

}  // namespace

OutputSink SetOutputSink(OutputSink sink) {
  OutputSink previous = g_sink;
  g_sink = sink != nullptr ? sink : &StandardOutput;
  // Installing any sink, null included, also ends discarding.
  g_discard = false;
  return previous;
}

void DiscardOutput() { g_discard = true; }

void Output(const char* format, ...) {
  if (g_discard) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_sink(text);
}

}  // namespace kvw::pq
