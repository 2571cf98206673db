// kvw pack FILE: rewrites a family file with its sections contiguous, through
// the container's own packing (under the file's exclusive lock, crash-safe).
// The one command that writes.
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "tools/kvw/commands.h"
#include "tools/kvw/data_root.h"
#include "tools/kvw/family_image.h"

namespace kvw::tool {

int RunPack(const Settings& settings, const std::string& file) {
  if (!FileExists(file)) return Fail(settings, "pack", file, "no such file", kExitUsage);
  // Packing moves every section: a directory that breaks the layout's rules
  // would carry its damage into the new file, so such a file is left alone.
  std::vector<uint8_t> bytes;
  int code = ReadFamilyFile(file, &bytes);
  std::string why;
  if (code == 0 && !kvfile::ValidateImage(bytes, "KVLYN", &why)) {
    return Fail(settings, "pack", file,
                "not packed: the file is damaged (" + why + "); see kvw dump", kExitProblems);
  }
  CKVFile container;
  int freeBefore = 0, sizeBefore = 0, freeAfter = 0, sizeAfter = 0;
  bool ok = code == 0 && container.Init(file.c_str(), 0, false, false) &&
            container.GetSpaceInfo(&freeBefore, &sizeBefore) && container.Pack() &&
            container.GetSpaceInfo(&freeAfter, &sizeAfter);
  if (!ok) {
    if (code == 0) code = container.GetErrorCode();
    return Fail(settings, "pack", file,
                Format("not packed: %s (code 0x%X)",
                       code == FILE_ERR_OPEN ? "busy: another process held it through every attempt"
                                             : "the container failed",
                       code),
                kExitProblems);
  }
  if (settings.json) {
    PrintJson({{"command", "pack"},
               {"file", file},
               {"before", {{"size", sizeBefore}, {"free", freeBefore}}},
               {"after", {{"size", sizeAfter}, {"free", freeAfter}}}});
  } else {
    std::printf("packed %s: %d bytes before, %d after (%d bytes of free space were in it)\n",
                file.c_str(), sizeBefore, sizeAfter, freeBefore);
  }
  return kExitSound;
}

}  // namespace kvw::tool
