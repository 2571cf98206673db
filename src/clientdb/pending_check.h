// The pending-write check: a small file shared by every user of an
// individual-return database, in which each user records the new client number
// or summary sequence number it is about to use, so that other users' number
// searches skip it. The file is opened, locked, read, changed, written and
// closed again within each Test.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"

static_assert(std::endian::native == std::endian::little, "the file is stored little-endian");

// One reservation (52 bytes); both numbers 0: an empty entry.
struct PendingEntry_t {
  int32_t clientId;  // 0 when the entry reserves a sequence number
  int32_t seq;       // 0 when the entry reserves a client number
  char userId[4];    // first 4 characters of the user id of its maker
  char time[21];     // "YYYY-MM-DDThh:mm:ss" and two zero bytes
  char zero[19];
};
static_assert(sizeof(PendingEntry_t) == 52);
static_assert(offsetof(PendingEntry_t, seq) == 4);
static_assert(offsetof(PendingEntry_t, userId) == 8);
static_assert(offsetof(PendingEntry_t, time) == 12);
static_assert(offsetof(PendingEntry_t, zero) == 33);

constexpr int kPendingEntries = 16;

// The whole file (856 bytes). Entry 0 is the newest.
struct PendingFile_t {
  char signature[8];  // "KVPENDG" and a zero byte
  int32_t length;     // 856
  char version[8];    // "01.001" and two zero bytes
  int32_t zero;
  PendingEntry_t entries[kPendingEntries];
};
static_assert(sizeof(PendingFile_t) == 856);
static_assert(offsetof(PendingFile_t, length) == 8);
static_assert(offsetof(PendingFile_t, version) == 12);
static_assert(offsetof(PendingFile_t, zero) == 20);
static_assert(offsetof(PendingFile_t, entries) == 24);

class CPendingCheck {
 public:
  // Room for the longest data root the context holds (255 characters) with the
  // file name the client database puts under it, and the terminating zero.
  static constexpr size_t kPathCapacity = 255 + sizeof("/T1/kv1db.pnd");

  // The check's file under a data root ("<root>/T1/kv1db.pnd"); false, and
  // nothing built, when the root is longer than 255 characters.
  static bool PathInDataRoot(const char* dataRoot, std::string* path);

  // A path that does not fit the path buffer is refused, never cut: the check
  // then cannot open its file and lets every number pass.
  CPendingCheck(const char* path, const char* userId);
  ~CPendingCheck();
  CPendingCheck(const CPendingCheck&) = delete;
  CPendingCheck& operator=(const CPendingCheck&) = delete;

  // Whether the number (a client number with seq 0, or a sequence number with
  // clientId 0) is free for this user; if so it is recorded as this user's. A
  // number another user recorded gives false with *status 5. When the file
  // cannot be opened, locked or read the answer is true with *status -1, -2
  // or -3, and -1 when the reservation could not be written; a failed close
  // gives -9.
  bool Test(int32_t clientId, int32_t seq, int* status);

 private:
  bool Initialize(int* status);
  bool Write(int* status);
  bool Close();
  int Find(int32_t clientId, int32_t seq, bool* own) const;
  void RemoveEntry(int i);
  bool CreateFile();
  bool IsOwn(const PendingEntry_t& e) const;

  char m_path[kPathCapacity];
  char m_userId[5];
  int m_handle;  // a number for the log while the file is open, else -1
  PendingFile_t m_image;
  int m_entryLimit;
  bool m_locked;
  int m_lockLength;
  bool m_firstOpen;
  bool m_reserved;
  std::unique_ptr<kvw::platform::File> m_file;
  int m_osError;  // of the last failed file operation, for the log
};
