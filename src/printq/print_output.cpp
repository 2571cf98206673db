#include "printq/print_output.h"

#include <cstdio>

namespace kvw::pq {
namespace {

void StandardOutput(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

OutputSink g_sink = &StandardOutput;

}  // namespace

OutputSink SetOutputSink(OutputSink sink) {
  OutputSink previous = g_sink;
  g_sink = sink != nullptr ? sink : &StandardOutput;
  return previous;
}

void Output(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_sink(text);
}

}  // namespace kvw::pq
