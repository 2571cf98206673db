#include <cstdlib>

#include "platform/entry_point.h"

namespace kvw::platform {
namespace {

DetachHandler g_handler = nullptr;
bool g_registered = false;

void RunDetachHandler() {
  DetachHandler handler = g_handler;
  g_handler = nullptr;
  if (handler != nullptr) handler();
}

}  // namespace

void SetDetachHandler(DetachHandler handler) {
  g_handler = handler;
  // Inside a shared library atexit registers with the library's own handle:
  // the handler runs when it is unloaded, or at exit while it is loaded, in
  // either case before the destructors of objects made before this call.
  if (!g_registered && handler != nullptr) g_registered = std::atexit(&RunDetachHandler) == 0;
}

}  // namespace kvw::platform
