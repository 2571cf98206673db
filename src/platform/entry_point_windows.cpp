#include <windows.h>

#include "platform/entry_point.h"

namespace kvw::platform {
namespace {

DetachHandler g_handler = nullptr;

}  // namespace

void SetDetachHandler(DetachHandler handler) { g_handler = handler; }

}  // namespace kvw::platform

// The DLL's entry point. The C runtime calls it before it runs the DLL's
// static destructors, so the handler still finds every object alive.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    kvw::platform::DetachHandler handler = kvw::platform::g_handler;
    kvw::platform::g_handler = nullptr;
    if (handler != nullptr) handler();
  }
  return TRUE;
}
