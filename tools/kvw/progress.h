// Progress of a long run on stderr: a bar redrawn in place on a terminal,
// a plain line at every tenth otherwise, nothing when quiet.
#pragma once

#include <cstdint>
#include <string>

namespace kvw::tool {

class Progress {
 public:
  Progress(const char* what, bool quiet);
  ~Progress();
  void Start(uint64_t total);
  void Step(const std::string& item);
  void Finish();

 private:
  void Draw(const std::string& item);

  const char* what_;
  bool quiet_;
  bool terminal_;
  bool drawn_ = false;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t nextLine_ = 0;
  uint32_t lastDraw_ = 0;
};

}  // namespace kvw::tool
