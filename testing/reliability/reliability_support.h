// Support for the system-level suite: a data root as the application fills
// one, the library started as the application starts it, running instances
// (held settings files), and images of everything a data root holds, so that a
// root after a crash can be compared with the roots before and after the
// operation that was cut short.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvwflat/kvwflat.h"
#include "platform/env.h"

namespace kvw::reliability {

inline constexpr int kYear = 2024;
inline constexpr int32_t kFirstClient = 1000;

// Makes a data root of `families` families of three (head, spouse,
// dependant; the heads keep variables and paragraph records), numbered from
// kFirstClient, and writes the scrambling key to `keyFile`.
bool BuildRoot(const std::string& root, int families, const std::string& keyFile,
               std::string* error);

// Copies every file and folder of a data root into an empty folder.
bool CopyTree(const std::string& from, const std::string& to);

// The library as the application runs it: the client database open,
// KVFlat_InitEx with the key, the user and the year.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Start(const std::string& root, const char* user, bool audit = false);
  // KVFlat_Close and the database closed, as at the end of a process.
  void Stop();

 private:
  struct Files;
  std::unique_ptr<Files> files_;
};

// A running instance of the application for a user: its settings file, held
// against writing for as long as the object lives.
class Instance {
 public:
  bool Start(const std::string& root, const char* user, const char* description);

 private:
  std::unique_ptr<platform::File> held_;
};

// What a data root holds, as the library reads it, keyed by what it is:
// "fam <file> <section>" (packed sections unpacked whole), "sum <file> <slot>"
// (slots that are not empty), "db <client>" (the 90 bytes), "lock <file>",
// "left <file>" (a replacement left beside a family file). Needs the library
// started on the root.
using Image = std::map<std::string, std::vector<uint8_t>>;
// False with *problem when something cannot be read or a packed section does
// not unpack whole with a sound CRC.
bool TakeImage(const std::string& root, Image* image, std::string* problem);
bool SaveImage(const std::string& path, const Image& image);
bool LoadImage(const std::string& path, Image* image);
// The keys whose content is none of what the states hold (absence counts as
// content): the state before an operation, after each of its steps, after it.
std::vector<std::string> NoneOf(const std::vector<Image>& states, const Image& now);

// kvw verify over the whole root (the library stopped): the problems found.
std::vector<std::string> VerifyRoot(const std::string& root, const std::string& keyFile);

// Walks the client database: the clients it holds, and how many records
// repeat a client number or a summary sequence number of an earlier one.
struct DatabaseNumbers {
  size_t clients = 0;
  int duplicates = 0;
};
DatabaseNumbers WalkDatabaseNumbers();

// Reads a whole member record through the flat interface (empty on failure).
std::vector<uint8_t> FlatRecord(CFamFile* handle, int32_t member, int type, int plan = 0);
// A yearly record with keyword texts naming a writer and a round.
std::vector<uint8_t> YearlyBytes(const std::string& text, size_t bytes);

}  // namespace kvw::reliability
