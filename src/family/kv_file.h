// The family file container: a file of numbered sections behind a 144-byte
// header and a directory of 48-byte entries (layout in kv_file_format.h).
// Every operation opens the file exclusively (three attempts, 500 ms apart),
// re-reads and validates header and directory, does its work and closes the
// file again, so processes sharing a data root need no other coordination and
// nothing about the file is cached between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "family/kv_file_format.h"
#include "foundation/export.h"

namespace kvw {
struct KvFileSession;
namespace platform {
class File;
}

// What one look at a family file gives a reader that will want several of its
// sections: the header's change counter, the directory and the file's first
// bytes, all from the same exclusive open.
struct KvFileImage {
  size_t limit = 0;     // how many of the file's first bytes to keep (0: none)
  int64_t counter = -1;  // the change counter; -1 when the header was not read
  std::vector<kvfile::DirEntry> entries;
  std::vector<unsigned char> bytes;  // the file from offset 0, at most limit bytes
  bool whole = false;                // bytes hold the whole file
};
}  // namespace kvw

// Detailed codes of container failures (GetErrorCode).
inline constexpr int FILE_ERR_BADTYPE = 0x500001;    // tax type outside 1..4
inline constexpr int FILE_ERR_NOTINIT = 0x500002;    // not initialised, or missing and not created
inline constexpr int FILE_ERR_COPY = 0x500003;       // copying a family file failed
inline constexpr int FILE_ERR_MOVE = 0x500004;       // moving a family file failed
inline constexpr int FILE_ERR_NOFILE = 0x500005;     // no (further) file found
inline constexpr int FILE_ERR_WRITE = 0x500006;      // a write failed
inline constexpr int FILE_ERR_NOMEM = 0x500007;      // memory exhausted
inline constexpr int FILE_ERR_NOSECTION = 0x500008;  // no such section, or a bad section number
inline constexpr int FILE_ERR_OPEN = 0x500009;       // cannot be opened, or a stream is open
inline constexpr int FILE_ERR_READ = 0x50000A;       // a read failed
inline constexpr int FILE_ERR_HEADER = 0x50000B;     // fewer than 144 header bytes
inline constexpr int FILE_ERR_SIGNATURE = 0x50000C;  // the header lacks the signature
inline constexpr int FILE_ERR_SEEK = 0x50000D;       // positioning failed
inline constexpr int FILE_ERR_TEMP = 0x50000E;       // the temporary file cannot be created
inline constexpr int FILE_ERR_DIRSIZE = 0x50000F;    // caller's buffer too small or missing

class KVW_API CKVFile {
 public:
  CKVFile();
  CKVFile(const CKVFile&) = delete;
  CKVFile& operator=(const CKVFile&) = delete;

  // The virtual operations keep this slot order (0..24); callers built against
  // it index the table.
  // Opens, or with `create` creates, the file at path; `stamp` writes the
  // version stamp section of a new file.
  virtual bool Init(const char* path, int taxYear, bool create, bool stamp);
  // flags[i] = 1 when sections[i] is 0 or names a used entry.
  virtual bool SectionsExist(const int* sections, char* flags, int n);
  virtual bool AccessSection(int section);
  // 0 when missing (FILE_ERR_NOSECTION) or on any failure; 1 for section 0 of a valid file.
  virtual unsigned GetSectionLength(int section);
  // Reads at most capacity bytes of the section (truncating without error).
  virtual bool ReadSection(int section, void* buffer, unsigned capacity, unsigned* read);
  virtual bool AppendToSection(int section, const void* data, unsigned length);
  virtual bool WriteSection(int section, const void* data, unsigned length);
  virtual bool RemoveSections(const int* sections, int n);
  virtual bool RemoveSectionsInRange(int low, int high);
  virtual bool RemoveAllSections();
  // header: 144 bytes as read; entries: count * 48 bytes, given count < capacity.
  virtual bool ReadDirectory(void* header, void* entries, int* count, int capacity,
                             unsigned* fileSize);
  // Rewrites the file with the used sections contiguous behind the directory.
  virtual bool Pack();
  virtual bool GetSpaceInfo(int* freeBytes, int* size);
  // Keeps an exclusive handle on the file from OpenStream to CloseStream.
  virtual bool OpenStream(bool packFirst);
  virtual bool CloseStream();
  virtual bool RewindStream();
  virtual bool ReadStream(void* buffer, unsigned n, unsigned* read);
  virtual bool WriteStream(const void* buffer, unsigned n);
  virtual bool GetModifiedFlag(char* flag);
  virtual bool SetModifiedFlag(char flag);
  virtual int GetErrorCode() const;
  // Deletes the object.
  virtual void Destroy();
  virtual const char* GetPath() const;
  virtual void SetPinned(unsigned char pinned);
  virtual unsigned char IsPinned() const;

  // Declared after the slots above so they keep their places; closes a stream
  // left open, which would otherwise lock every other open of the file out.
  virtual ~CKVFile();

  // WriteSection on the same exclusive open as a look at what the section
  // holds now: `check` sees its current bytes (null and 0 when it has none)
  // and answers 0 to go ahead; any other answer leaves the file as it was and
  // becomes the error code. A writer that must not overwrite a change another
  // process made since it read the section checks and writes in one step.
  bool WriteSectionIf(int section, const void* data, unsigned length,
                      const std::function<int(const unsigned char* current, unsigned length)>& check);

  // ReadSection that also fills *image from the same open: the counter and
  // the directory once the header is valid, and the file's first bytes (up to
  // image->limit) when they could be read. The image is filled also when the
  // section is missing.
  bool ReadSectionWithImage(int section, void* buffer, unsigned capacity, unsigned* read,
                            kvw::KvFileImage* image);

  bool GetWriteCount(int32_t* count, int32_t* time);
  // The change counter as the last open of this object left it (after its
  // write, when it wrote), without opening the file again; -1 when that
  // open failed or there was none.
  int64_t LastCounter() const { return m_nLastCounter; }
  bool SetWriteCount(int32_t count);
  bool GetTag(char* buffer, int size);
  void SetTag(const char* tag);
  void SetSignature(const char* signature);
  // Copies the file into <data root>/T<n>/backup/<subfolder>; failures are ignored.
  void BackupCopy(const char* subfolder);

  // Reads a section and writes what `rewrite` makes of it on one exclusive
  // open, so no other process changes the section in between: a writer that
  // adds to what is stored keeps every other writer's additions. `rewrite`
  // sees the current bytes (exists false, no bytes, for an absent section) and
  // fills *next; it answers 0 to go on, any other code to leave the file as
  // it was with that code. An empty *next writes nothing.
  using SectionRewrite = std::function<int(const unsigned char* current, unsigned length,
                                           bool exists, std::vector<unsigned char>* next)>;
  bool RewriteSection(int section, const SectionRewrite& rewrite);

 private:
  bool Fail(int code);
  int Begin(kvw::KvFileSession& s, bool withDirectory);
  // The common frame: open and validate, then work(session) -> 0 or a code.
  template <class Work>
  bool Run(bool withDirectory, Work&& work);
  int WriteOnSession(kvw::KvFileSession& s, int section, const unsigned char* data,
                     unsigned length);
  int Relayout(kvw::KvFileSession& s, int newCount, int section, const unsigned char* data,
               unsigned length, int64_t now, bool truncate);
  int CreateNew(std::unique_ptr<kvw::platform::File> held, int taxYear, bool* createdHere);
  void BackupFrom(kvw::platform::File& file, const char* subfolder);

  char m_szPath[256];
  bool m_bOpen;
  bool m_bStreamOpen;
  int32_t m_nErrorCode;
  kvw::platform::File* m_hStream;
  char m_szSignature[8];
  char m_szTag[4];
  unsigned char m_bPinned;
  int64_t m_nLastCounter = -1;
};

namespace kvw {

// The path of a family file: "<root>\T<n>\<year>\<file number>.<letter><yy>"
// with the host's separator, where n is 1, 2, 3 or 5013 and the letter P, C, T
// or S for tax types 1..4 (e.g. C:\data\T1\2020\100.P20). False for a tax type
// outside 1..4, which has no family files.
bool KvFamilyFilePath(const char* root, int taxType, int year, int32_t fileNumber,
                      std::string* path);

// Names beside a family file used while it is replaced as a whole (packing,
// growing the directory). "<path>.new" holds the complete new content once it
// is on disk (before that it is empty, and "<path>.tmp" is being written);
// whoever holds the file's exclusive lock and finds it copies a complete one
// over the file, or drops an incomplete one with "<path>.tmp", before anything
// else. Neither name matches a search for family files ("*.P20").
std::string KvFilePendingPath(const std::string& path);
std::string KvFileTempPath(const std::string& path);

// Finishes a replacement that a crash interrupted, through `family`, the file's
// exclusively held handle: copies "<path>.new" over it, syncs, deletes
// "<path>.new" and a leftover "<path>.tmp". 0, or a FILE_ERR_* code. Whole-file
// operations on family files (copy, move, delete) call this, or remove both
// names with the file, so a stale replacement is never applied to other content.
int FinishKvFileReplacement(const std::string& path, platform::File& family);
// The same for a caller that holds no handle: opens the file exclusively (with
// the usual attempts), finishes and closes. 0 also when nothing was pending.
int FinishKvFileReplacement(const std::string& path);

// Opens an existing family file exclusively as every container operation does
// (the usual attempts), finishing a replacement a crash interrupted: for
// whole-file operations that read or remove the file under its lock. 0,
// FILE_ERR_OPEN, or the code of the unfinished replacement.
int OpenKvFileHeld(const std::string& path, std::unique_ptr<platform::File>* out);

// Opens an existing family file exclusively with the usual attempts for a
// reader that changes nothing on disk: a replacement a crash interrupted is
// left for the next writer to finish (KvFilePendingPath names what waits).
// 0 or FILE_ERR_OPEN.
int OpenKvFileForReading(const std::string& path, std::unique_ptr<platform::File>* out);

}  // namespace kvw
