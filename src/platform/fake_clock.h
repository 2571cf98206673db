// A clock that only moves when someone sleeps on it: the tick counter and
// every requested sleep, for the Envs that tests and fuzz targets run on
// (FaultEnv, MemEnv), so retry loops with their production waits take no time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace kvw::platform {

class FakeClock {
 public:
  // Records the sleep and, unless told otherwise, moves the clock on by its length.
  void Sleep(uint32_t ms, bool advance = true) {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(ms);
    if (advance) ms_ += ms;
  }
  void Advance(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    ms_ += ms;
  }
  uint32_t Ms() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ms_;
  }
  std::vector<uint32_t> Sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  void ClearSleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.clear();
  }
  // Fixes the wall clock; until then it is the caller's real time.
  void SetNowUnix(int64_t t) {
    std::lock_guard<std::mutex> lock(mu_);
    fixed_now_ = true;
    now_ = t;
  }
  bool fixed_now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fixed_now_;
  }
  // The wall clock: the fixed or the given real time, plus the time slept.
  int64_t NowUnix(int64_t real_now) const {
    std::lock_guard<std::mutex> lock(mu_);
    return (fixed_now_ ? now_ : real_now) + ms_ / 1000;
  }

 private:
  mutable std::mutex mu_;
  uint32_t ms_ = 0;
  std::vector<uint32_t> sleeps_;
  bool fixed_now_ = false;
  int64_t now_ = 0;
};

}  // namespace kvw::platform
