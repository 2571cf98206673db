// Conversion of text from the DOS code page (850) to the Windows code page
// (1252), for records written by old DOS-era databases. One table of our own on
// both targets, so the result does not depend on the host's locale.
#pragma once

#include <cstddef>

namespace kvw::platform {

// Converts n bytes in place. Bytes below 0x80 stay; characters with no
// counterpart in 1252 (box drawing, shading) become their closest ASCII form.
void DosToWindowsCodePage(char* text, size_t n);

}  // namespace kvw::platform
