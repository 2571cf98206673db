// The library's own entry point: what runs when the process detaches from
// the library (an unload, or the end of the process). The platform layer
// knows when that is; the layer above says what to do then.
#pragma once

namespace kvw::platform {

using DetachHandler = void (*)();

// Runs handler once when the process detaches from the library: from the
// DLL's entry point on Windows; on POSIX at unload or exit, before the
// library's own static objects are destroyed, since it is registered after
// they were made. Setting it again replaces the handler; null removes it.
void SetDetachHandler(DetachHandler handler);

}  // namespace kvw::platform
