/*
 * Counts finished items against a total and reports on stderr in a way fixed at construction:
 * silence, a bar redrawn in place, or plain lines. Start must come before Step, as it resets the
 * count and sets the first line's threshold. Finish closes the report and zeroes the total, so the
 * destructor's call after an explicit Finish does nothing.
 */
#include "tools/kvw/progress.h"

#include <cstdio>

#include "platform/env.h"

namespace kvw::tool {

namespace {
constexpr int kBarWidth = 30;
constexpr uint32_t kRedrawMs = 100;
}  // namespace

Progress::Progress(const char* what, bool quiet)
    : what_(what), quiet_(quiet), terminal_(!quiet && platform::IsTerminal(stderr)) {}

Progress::~Progress() { Finish(); }

void Progress::Start(uint64_t total) {
  total_ = total;
  done_ = 0;
  // A total of 57 gives lines at 5, 10, 15 and so on. Below 10 the quotient is 0, and Step then
  // prints no such lines.
  nextLine_ = total / 10;
  if (quiet_) return;
  if (!terminal_) std::fprintf(stderr, "%s: %llu files\n", what_, static_cast<unsigned long long>(total));
}

void Progress::Step(const std::string& item) {
  ++done_;
  if (quiet_) return;
  if (terminal_) {
    const uint32_t now = platform::GetEnv()->TickMs();
    // Redraws are limited to one per 100 ms, except the first and the last. The unsigned
    // difference stays right when the tick counter wraps: 0x10 - 0xFFFFFFF0 is 32.
    if (drawn_ && now - lastDraw_ < kRedrawMs && done_ < total_) return;
    lastDraw_ = now;
    Draw(item);
    return;
  }
  if (done_ >= nextLine_ && total_ >= 10 && done_ < total_) {
    std::fprintf(stderr, "%s: %llu of %llu files checked\n", what_,
                 static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_));
    nextLine_ += total_ / 10;
  }
}

void Progress::Draw(const std::string& item) {
  // 15 of 60 gives 15 * 30 / 60 = 7 marks. A zero total counts as full and avoids the division.
  const int filled = total_ == 0 ? kBarWidth : static_cast<int>(done_ * kBarWidth / total_);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  // Three dots and the last 37 characters fill the 40-character column. The padding in %-40s wipes
  // what a longer name left behind.
  std::string tail = item.size() > 40 ? "..." + item.substr(item.size() - 37) : item;
  std::fprintf(stderr, "\r%s [%s] %llu/%llu %-40s", what_, bar.c_str(),
               static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_),
               tail.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Finish() {
  if (quiet_ || total_ == 0) return;
  if (terminal_ && drawn_) {
    Draw("");
    std::fputc('\n', stderr);
  } else if (!terminal_ && done_ > 0) {
    std::fprintf(stderr, "%s: %llu files checked\n", what_, static_cast<unsigned long long>(done_));
  }
  total_ = 0;
  drawn_ = false;
}

}  // namespace kvw::tool
