// What every kvw command shares: the settings from the command line and the
// environment, the scrambling key, findings, and the two kinds of output
// (text for people, one JSON document for programs).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvw::tool {

using Json = nlohmann::ordered_json;

// Exit statuses of every command.
inline constexpr int kExitSound = 0;     // done, nothing wrong
inline constexpr int kExitProblems = 1;  // done, problems found (or the file could not be read)
inline constexpr int kExitUsage = 2;     // the command line or the settings are wrong

// Names of the environment variables that stand in for --root and --key-file.
inline constexpr const char* kRootVariable = "KVW_ROOT";
inline constexpr const char* kKeyFileVariable = "KVW_KEY_FILE";

struct Settings {
  std::string root;     // data root (no trailing separator needed)
  std::string keyFile;  // file whose bytes are the scrambling key; empty: none
  bool json = false;
  bool quiet = false;
};

// Fills what the command line left empty from the environment.
void TakeFromEnvironment(Settings* settings);

// Keys the process's scrambler with the bytes of the key file, as the
// application keys it with its own. Nothing to do without a key file. False,
// with *error saying why (never showing the key), when the file cannot be read
// or holds no bytes.
bool InstallKey(const std::string& keyFile, std::string* error);
// Whether a key was installed.
bool HaveKey();

// Sets the process context for a tax type (1..4) and year under the root:
// the library's readers of summary texts and permanent records follow it.
void UseTaxType(const std::string& root, int taxType, int year);

// One thing a check found. Problems make verify fail; notes only inform.
struct Finding {
  bool problem = true;
  std::string file;   // the file concerned
  std::string where;  // the section, slot or record; empty for the file as a whole
  std::string what;   // what is wrong, in a few words
};

class Findings {
 public:
  void Problem(const std::string& file, const std::string& where, const std::string& what);
  void Note(const std::string& file, const std::string& where, const std::string& what);
  const std::vector<Finding>& All() const { return all_; }
  size_t Problems() const { return problems_; }
  // Findings from index `from` on, as a JSON array.
  Json ToJson(size_t from = 0) const;
  // One line each: "<file>: <where>: <what>", problems first marked "problem", notes "note".
  void Print(std::FILE* out, size_t from = 0) const;

 private:
  std::vector<Finding> all_;
  size_t problems_ = 0;
};

// Reads a whole file opened shared and read-only, as the library's readers of
// summary files, engine files and change logs share them. True, or false
// with *problem saying why ("missing" for no file at all).
bool ReadShared(const std::string& path, std::vector<uint8_t>* bytes, std::string* problem);

// printf into a std::string.
std::string Format(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A fixed-width text field as text: up to its first zero byte, trailing blanks removed.
std::string FieldText(const void* field, size_t width);
// Seconds since the epoch as "YYYY-MM-DD HH:MM:SS" in local time ("-" for 0).
std::string TimeText(int64_t seconds);
// A byte range as hex, 16 bytes a line, each line indented by `indent`.
std::string HexLines(const uint8_t* data, size_t length, const std::string& indent);
// A byte range as one hex string.
std::string HexString(const uint8_t* data, size_t length);
// Text safe to print: bytes below 32 and 127 become '.'.
std::string Printable(const std::string& text);

// A field of a packed record layout by value: bound to a reference (as a JSON
// initializer binds its values) it could be misaligned.
template <class T>
T Value(T field) {
  return field;
}

// Writes the JSON document on stdout with a final newline.
void PrintJson(const Json& document);

// Reports a command that could not do its work: "kvw: <file>: <message>" on
// stderr and, with --json, {"command", "file", "error"} on stdout. Returns status.
int Fail(const Settings& settings, const char* command, const std::string& file,
         const std::string& message, int status);

}  // namespace kvw::tool
