/*
 * Wraps another Env and makes chosen operations fail, so that error handling and crash recovery
 * can be exercised. The file operations of the Env, and nearly all those of the files it opens,
 * first pass through FaultEnv::Check, which counts the call, looks at the crash flag and tries the
 * armed rules; the wrapped Env is reached if Check returns Ok. Opened files are wrapped in
 * FaultFile, which reports back to the same FaultEnv, so rules, counts and the crash flag are
 * shared by all of them under one mutex. Time can come from the wrapped Env or from a fake clock
 * that advances as callers sleep.
 */
#include "platform/fault_env.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kvw::platform {
namespace {

// Keeps a plain pointer to the FaultEnv, which must therefore outlive each file opened through it.
// The path is stored for matching against the rules.
class FaultFile final : public File {
 public:
  FaultFile(FaultEnv* env, std::string path, std::unique_ptr<File> base)
      : env_(env), path_(std::move(path)), base_(std::move(base)) {}

  Status Read(void* buf, size_t n, size_t* got) override {
    *got = 0;
    Status s = env_->Check(FaultOp::kRead, path_);
    return s.ok() ? base_->Read(buf, n, got) : s;
  }

  Status Write(const void* buf, size_t n) override {
    size_t short_write = n;
    Status s = env_->Check(FaultOp::kWrite, path_, &short_write);
    if (s.ok()) return base_->Write(buf, n);
    // Imitates a torn write: with n = 100 and a rule asking for 40, the first 40 bytes reach the
    // file and the caller still gets the injected error. A value of 0, or of n and above, writes
    // nothing.
    if (short_write > 0 && short_write < n) base_->Write(buf, short_write);
    return s;
  }

  Status Seek(uint64_t offset) override {
    Status s = env_->Check(FaultOp::kSeek, path_);
    return s.ok() ? base_->Seek(offset) : s;
  }

  // Counted and failed as the seek and the read or write they stand for.
  Status PositionedRead(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    // The seek is checked first; if it fails, the read is neither counted nor seen by the rules.
    Status s = env_->Check(FaultOp::kSeek, path_);
    if (s.ok()) s = env_->Check(FaultOp::kRead, path_);
    return s.ok() ? base_->PositionedRead(offset, buf, n, got) : s;
  }

  Status PositionedWrite(uint64_t offset, const void* buf, size_t n) override {
    Status s = env_->Check(FaultOp::kSeek, path_);
    if (!s.ok()) return s;
    size_t short_write = n;
    s = env_->Check(FaultOp::kWrite, path_, &short_write);
    if (s.ok()) return base_->PositionedWrite(offset, buf, n);
    if (short_write > 0 && short_write < n) base_->PositionedWrite(offset, buf, short_write);
    return s;
  }

  Status Size(uint64_t* size) override {
    Status s = env_->Check(FaultOp::kSize, path_);
    return s.ok() ? base_->Size(size) : s;
  }

  Status SizeAndLinks(uint64_t* size, uint32_t* links, int64_t* modified) override {
    Status s = env_->Check(FaultOp::kSize, path_);
    return s.ok() ? base_->SizeAndLinks(size, links, modified) : s;
  }

  Status Truncate(uint64_t size) override {
    Status s = env_->Check(FaultOp::kTruncate, path_);
    return s.ok() ? base_->Truncate(size) : s;
  }

  Status Sync() override {
    Status s = env_->Check(FaultOp::kSync, path_);
    return s.ok() ? base_->Sync() : s;
  }

  Status LockRange(uint64_t offset, uint64_t length, LockMode mode) override {
    Status s = env_->Check(FaultOp::kLock, path_);
    return s.ok() ? base_->LockRange(offset, length, mode) : s;
  }

  Status UnlockRange(uint64_t offset, uint64_t length) override {
    // An unlock after a crash still releases: the process is gone with its locks.
    Status s = env_->Check(FaultOp::kUnlock, path_);
    // Runs whatever Check said, so an injected unlock failure never leaves the range locked by
    // mistake; the injected error still takes precedence in the result.
    Status u = base_->UnlockRange(offset, length);
    return s.ok() ? u : s;
  }

  // Not checked or counted, so it keeps working after a simulated crash.
  Status Identity(uint64_t* id_hi, uint64_t* id_lo) override {
    return base_->Identity(id_hi, id_lo);
  }

 private:
  FaultEnv* env_;
  std::string path_;
  std::unique_ptr<File> base_;
};

}  // namespace

FaultEnv::FaultEnv(Env* base) : base_(base) {}
FaultEnv::~FaultEnv() = default;

void FaultEnv::AddRule(const FaultRule& rule) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(ArmedRule{rule});
}

void FaultEnv::ClearRules() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

// From here on every checked operation fails with kIo until Reset; ClearRules does not lift the
// crash.
void FaultEnv::Crash() {
  std::lock_guard<std::mutex> lock(mu_);
  crashed_ = true;
}

bool FaultEnv::crashed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return crashed_;
}

// Clears rules, crash flag and counts. The hooks, the fake clock setting and the clock's time stay
// as they are.
void FaultEnv::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
  crashed_ = false;
  for (uint64_t& c : counts_) c = 0;
}

uint64_t FaultEnv::Count(FaultOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_[static_cast<int>(op)];
}

// Stored and called without the mutex, so install it before other threads use this Env.
void FaultEnv::SetCallHook(std::function<void(FaultOp, const std::string&)> hook) {
  call_hook_ = std::move(hook);
}

void FaultEnv::SetSleepHook(std::function<void(uint32_t)> hook) { sleep_hook_ = std::move(hook); }

void FaultEnv::SetFakeClock(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  fake_clock_ = on;
}

uint32_t FaultEnv::fake_ms() const { return clock_.Ms(); }
void FaultEnv::AdvanceMs(uint32_t ms) { clock_.Advance(ms); }
std::vector<uint32_t> FaultEnv::sleeps() const { return clock_.Sleeps(); }
void FaultEnv::ClearSleeps() { clock_.ClearSleeps(); }
void FaultEnv::SetNowUnix(int64_t t) { clock_.SetNowUnix(t); }

// The rules are tried in the order they were added, and the first to fire ends the search, so
// later ones do not see that call. With nth = 3 and times = 2, matching calls 1 and 2 pass, 3 and
// 4 fail, and from 5 on the rule is spent and lets calls through to the rules after it.
Status FaultEnv::Check(FaultOp op, const std::string& path, size_t* short_write) {
  // Called before the mutex is taken, so the hook may itself add a rule or call Crash, and this
  // very call is then affected.
  if (call_hook_) call_hook_(op, path);
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before any failure is decided, so calls refused after a crash are included.
  counts_[static_cast<int>(op)]++;
  if (crashed_) {
    if (short_write != nullptr) *short_write = 0;
    return Status::Error(Err::kIo);
  }
  for (ArmedRule& r : rules_) {
    if (r.rule.op != op) continue;
    if (!r.rule.path_contains.empty() && path.find(r.rule.path_contains) == std::string::npos) {
      continue;
    }
    r.seen++;
    if (r.seen < r.rule.nth) continue;
    if (r.fired >= r.rule.times) continue;
    r.fired++;
    // The triggering call returns the rule's own error; the calls after it get kIo.
    if (r.rule.crash) crashed_ = true;
    // Passed by the write operations alone. The largest size_t stands for a rule without a short
    // write and becomes 0, so nothing is written.
    if (short_write != nullptr) {
      *short_write =
          r.rule.short_write == std::numeric_limits<size_t>::max() ? 0 : r.rule.short_write;
    }
    return Status::Error(r.rule.error);
  }
  return Status::Ok();
}

Status FaultEnv::OpenFile(const std::string& path, const OpenOptions& options,
                          std::unique_ptr<File>* file) {
  file->reset();
  Status s = Check(FaultOp::kOpen, path);
  if (!s.ok()) return s;
  // Opened into a local first, so *file stays null unless the wrapped open succeeded.
  std::unique_ptr<File> base;
  s = base_->OpenFile(path, options, &base);
  if (!s.ok()) return s;
  *file = std::make_unique<FaultFile>(this, path, std::move(base));
  return Status::Ok();
}

Status FaultEnv::GetFileInfo(const std::string& path, FileInfo* info) {
  Status s = Check(FaultOp::kGetInfo, path);
  return s.ok() ? base_->GetFileInfo(path, info) : s;
}

Status FaultEnv::DeleteFile(const std::string& path) {
  Status s = Check(FaultOp::kDelete, path);
  return s.ok() ? base_->DeleteFile(path) : s;
}

Status FaultEnv::RenameFile(const std::string& from, const std::string& to) {
  // Rules for renames and copies are matched against the target path, not the source.
  Status s = Check(FaultOp::kRename, to);
  return s.ok() ? base_->RenameFile(from, to) : s;
}

Status FaultEnv::RenameFileNoReplace(const std::string& from, const std::string& to) {
  Status s = Check(FaultOp::kRename, to);
  return s.ok() ? base_->RenameFileNoReplace(from, to) : s;
}

Status FaultEnv::SyncDir(const std::string& dir) {
  Status s = Check(FaultOp::kSyncDir, dir);
  return s.ok() ? base_->SyncDir(dir) : s;
}

Status FaultEnv::CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) {
  Status s = Check(FaultOp::kCopy, to);
  return s.ok() ? base_->CopyFile(from, to, fail_if_exists) : s;
}

Status FaultEnv::CreateDir(const std::string& path) {
  Status s = Check(FaultOp::kCreateDir, path);
  return s.ok() ? base_->CreateDir(path) : s;
}

Status FaultEnv::RemoveDir(const std::string& path) {
  Status s = Check(FaultOp::kRemoveDir, path);
  return s.ok() ? base_->RemoveDir(path) : s;
}

Status FaultEnv::ListDir(const std::string& dir, const std::string& pattern,
                         std::vector<DirEntry>* entries) {
  Status s = Check(FaultOp::kListDir, dir);
  return s.ok() ? base_->ListDir(dir, pattern, entries) : s;
}

Status FaultEnv::CreateTempFile(const std::string& dir, const std::string& prefix,
                                std::string* path, std::unique_ptr<File>* file) {
  file->reset();
  // The final name is not known yet, so the rule is matched against the directory. Later
  // operations on the file are matched against its real path.
  Status s = Check(FaultOp::kCreateTemp, dir);
  if (!s.ok()) return s;
  std::unique_ptr<File> base;
  s = base_->CreateTempFile(dir, prefix, path, &base);
  if (!s.ok()) return s;
  *file = std::make_unique<FaultFile>(this, *path, std::move(base));
  return Status::Ok();
}

bool FaultEnv::GetEnvVar(const std::string& name, std::string* value) {
  return base_->GetEnvVar(name, value);
}

bool FaultEnv::ComputerName(std::string* name) { return base_->ComputerName(name); }
std::string FaultEnv::NewUuidText() { return base_->NewUuidText(); }
int FaultEnv::ProcessId() { return base_->ProcessId(); }
std::string FaultEnv::ExecutablePath() { return base_->ExecutablePath(); }

void FaultEnv::SetFakeSleepPause(uint32_t microseconds) {
  std::lock_guard<std::mutex> lock(mu_);
  fake_pause_us_ = microseconds;
}

// Records every sleep, but moves the fake clock only when it is switched on. The settings are
// copied under the mutex and the wait happens outside it, so other threads can go on using this
// Env.
void FaultEnv::SleepMs(uint32_t ms) {
  bool fake;
  uint32_t pause_us;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fake = fake_clock_;
    pause_us = fake_pause_us_;
  }
  clock_.Sleep(ms, fake);
  if (fake) {
    // Let other threads and processes make progress without waiting for real.
    // A longer wait pauses longer (a hundredth of it, at most 10 ms), so a
    // process that holds a lock for a while on a loaded machine is still
    // waited for as the real delays would.
    if (pause_us > 0 && ms > 0) {
      // Microseconds, ten per millisecond asked for: 50 ms gives 500, and 2000 ms gives 20000,
      // capped at 10000. The configured pause is the lower limit, so 5 ms with a pause of 100
      // waits 100, not 50.
      uint64_t scaled = std::min<uint64_t>(uint64_t{ms} * 10, 10000);
      std::this_thread::sleep_for(std::chrono::microseconds(std::max<uint64_t>(pause_us, scaled)));
    } else {
      std::this_thread::yield();
    }
  } else {
    base_->SleepMs(ms);
  }
  // Runs after the wait and without the mutex, so the hook sees the advanced clock and may call
  // back into this Env.
  if (sleep_hook_) sleep_hook_(ms);
}

uint32_t FaultEnv::TickMs() {
  bool fake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fake = fake_clock_;
  }
  return fake ? clock_.Ms() : base_->TickMs();
}

int64_t FaultEnv::NowUnix() {
  int64_t base_now = base_->NowUnix();
  bool fake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fake = fake_clock_;
  }
  // A fixed time applies even when the fake clock is off. With the time fixed at 1000 and 2500 ms
  // slept on the fake clock, the result is 1002, as parts of a second are dropped.
  if (!fake && !clock_.fixed_now()) return base_now;
  return clock_.NowUnix(base_now);
}

Status FaultEnv::LoadLibrary(const std::string& name, std::unique_ptr<Library>* lib) {
  Status s = Check(FaultOp::kLoadLibrary, name);
  return s.ok() ? base_->LoadLibrary(name, lib) : s;
}

Status FaultEnv::StartProcess(const std::vector<std::string>& argv,
                              std::unique_ptr<Process>* process) {
  // Child processes are outside the rules: starting one is neither counted nor failed, even after
  // a crash.
  return base_->StartProcess(argv, process);
}

Status FaultEnv::StartProcessWithOutput(const std::vector<std::string>& argv,
                                        const std::string& stdout_path,
                                        const std::string& stderr_path,
                                        std::unique_ptr<Process>* process) {
  return base_->StartProcessWithOutput(argv, stdout_path, stderr_path, process);
}

}  // namespace kvw::platform
