// An Env for tests: wraps another Env, injects failures into chosen calls
// (refused opens, failed or short writes, a full disk, a held lock, a crash that
// stops all I/O from some call on) and runs sleeps on a fake clock, so retry
// loops with their production waits run instantly.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fake_clock.h"

namespace kvw::platform {

enum class FaultOp : int {
  kOpen,
  kRead,
  kWrite,
  kSeek,
  kSize,
  kTruncate,
  kSync,
  kLock,
  kUnlock,
  kDelete,
  kRename,
  kCopy,
  kCreateDir,
  kRemoveDir,
  kListDir,
  kCreateTemp,
  kLoadLibrary,
  kGetInfo,
  kSyncDir,
  kCount,
};

struct FaultRule {
  FaultOp op = FaultOp::kWrite;
  uint64_t nth = 1;    // first matching call that fails (1-based)
  uint64_t times = 1;  // consecutive matching calls that fail
  Err error = Err::kIo;
  bool crash = false;                                       // from this call on all I/O stops
  size_t short_write = std::numeric_limits<size_t>::max();  // kWrite: bytes written before failing
  std::string path_contains;                                // only paths containing this text

  static constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
};

class FaultEnv final : public Env {
 public:
  explicit FaultEnv(Env* base = Env::Default());
  ~FaultEnv() override;

  // --- fault control
  void AddRule(const FaultRule& rule);
  void ClearRules();
  // Stops all I/O now, as a crash would: every later file call fails, nothing reaches the disk.
  void Crash();
  bool crashed() const;
  // Clears rules, the crash and the counters.
  void Reset();
  // Calls of one kind seen so far (also those that failed).
  uint64_t Count(FaultOp op) const;

  // --- hooks, to put another actor's step at an exact point of a call sequence
  // Called at the start of every counted file call, outside the Env's lock, with
  // the kind of call and the file's path; it may use the Env itself (and is then
  // called again for those calls). Null removes it.
  void SetCallHook(std::function<void(FaultOp op, const std::string& path)> hook);
  // Called after every sleep was recorded, with its length. Null removes it.
  void SetSleepHook(std::function<void(uint32_t ms)> hook);

  // --- fake clock (on by default)
  void SetFakeClock(bool on);
  uint32_t fake_ms() const;
  void AdvanceMs(uint32_t ms);
  // Every sleep requested, in order.
  std::vector<uint32_t> sleeps() const;
  void ClearSleeps();
  // Fixes the wall clock; by default it is the base clock plus the fake time slept.
  void SetNowUnix(int64_t t);
  // A fake sleep only yields by default. Processes that wait for each other
  // (children of a multi-process test) pause this many real microseconds per
  // sleep instead, so that a loaded machine cannot let a retry loop spin through
  // all its attempts while the holder is not even scheduled. Longer sleeps
  // pause a hundredth of their length (at most 10 ms) when that is more.
  void SetFakeSleepPause(uint32_t microseconds);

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

  // Called by wrapped files: counts the call and decides whether it fails.
  // Returns ok to go ahead; *short_write receives the bytes to write first.
  Status Check(FaultOp op, const std::string& path, size_t* short_write = nullptr);

 private:
  struct ArmedRule {
    FaultRule rule;
    uint64_t seen = 0;
    uint64_t fired = 0;
  };

  Env* base_;
  mutable std::mutex mu_;
  std::vector<ArmedRule> rules_;
  uint64_t counts_[static_cast<int>(FaultOp::kCount)] = {};
  bool crashed_ = false;
  bool fake_clock_ = true;
  FakeClock clock_;
  uint32_t fake_pause_us_ = 0;
  std::function<void(FaultOp, const std::string&)> call_hook_;
  std::function<void(uint32_t)> sleep_hook_;
};

// Installs an Env for the lifetime of the object and restores the previous one.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env) : previous_(SetEnv(env)) {}
  ~ScopedEnv() { SetEnv(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace kvw::platform
