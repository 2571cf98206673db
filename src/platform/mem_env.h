// An Env whose files and folders live in memory, for fuzz targets and tests
// that need no real disk (in the spirit of LevelDB's in-memory Env). It keeps
// the host's rules: on POSIX exclusive and deny-write opens are whole-file
// open-file-description locks and byte-range locks are advisory; on Windows
// opens carry share modes and locks are mandatory for reads and writes
// through other handles. Its clock is a fake one: sleeps are recorded and
// take no time. Environment variables, the computer name, UUIDs, the process
// id, library loading and child processes come from the base Env; a child
// process never sees these files.
//
// Put a FaultEnv over it to inject failures: FaultEnv fault(&mem).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kvw::platform {

class MemEnv final : public Env {
 public:
  explicit MemEnv(Env* base = Env::Default());
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // The folder temporary files go to when none is named; it exists from the start.
  const std::string& temp_folder() const;
  // Writes and truncations that would make a file longer than this fail as a
  // full disk does (a real file system is sparse; memory is not). 256 MiB by default.
  void SetMaxFileSize(uint64_t bytes);
  // Every file and folder is gone; open files keep their content.
  void Clear();

  // --- fake clock
  uint32_t fake_ms() const;
  std::vector<uint32_t> sleeps() const;
  void SetNowUnix(int64_t t);

  // --- Env
  Status OpenFile(const std::string& path, const OpenOptions& options,
                  std::unique_ptr<File>* file) override;
  Status GetFileInfo(const std::string& path, FileInfo* info) override;
  Status DeleteFile(const std::string& path) override;
  Status RenameFile(const std::string& from, const std::string& to) override;
  Status RenameFileNoReplace(const std::string& from, const std::string& to) override;
  Status SyncDir(const std::string& dir) override;
  Status CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) override;
  Status CreateDir(const std::string& path) override;
  Status RemoveDir(const std::string& path) override;
  Status ListDir(const std::string& dir, const std::string& pattern,
                 std::vector<DirEntry>* entries) override;
  Status CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path,
                        std::unique_ptr<File>* file) override;
  bool GetEnvVar(const std::string& name, std::string* value) override;
  bool ComputerName(std::string* name) override;
  std::string NewUuidText() override;
  int ProcessId() override;
  std::string ExecutablePath() override;
  void SleepMs(uint32_t ms) override;
  uint32_t TickMs() override;
  int64_t NowUnix() override;
  Status LoadLibrary(const std::string& name, std::unique_ptr<Library>* lib) override;
  Status StartProcess(const std::vector<std::string>& argv,
                      std::unique_ptr<Process>* process) override;
  Status StartProcessWithOutput(const std::vector<std::string>& argv,
                                const std::string& stdout_path, const std::string& stderr_path,
                                std::unique_ptr<Process>* process) override;

  struct State;

 private:
  Env* base_;
  std::shared_ptr<State> state_;  // shared with the open files, which may outlive the Env
};

}  // namespace kvw::platform
