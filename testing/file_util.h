// Raw file access for tests that check stored bytes, on the files Env (temp_dir.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvw::testing {

// The whole file, or an empty vector (and a test failure) when it cannot be read.
// An existing file that refuses the open (another process just renamed it into
// place) is tried again for a while.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Replaces the file's content; false on failure.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// The zero-terminated text stored at offset (at most width bytes).
std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t width);
// A host path from the build tree in the form of the target: under Wine the
// host's root is drive Z and the separator a backslash.
std::string TargetPath(std::string hostPath);

}  // namespace kvw::testing
