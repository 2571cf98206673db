/*
 * Opens the conversion log and appends lines to it. Line builds the whole line in memory, breaks
 * and zero byte included, and writes it at the current end of the file.
 */
#include "dbsetup/convert_log.h"

#include "foundation/date_text.h"
#include "platform/path.h"

namespace kvw::dbsetup {

std::string ConvertLog::PathOf(const std::string& root, int taxNumber) {
  return platform::JoinPath(platform::JoinPath(root, "log"),
                            "dbcnvrt" + std::to_string(taxNumber) + ".txt");
}

bool ConvertLog::Open(const std::string& root, int taxNumber) {
  Close();
  const std::string path = PathOf(root, taxNumber);
  platform::Env* env = platform::GetEnv();
  if (!env->CreateDirs(platform::DirName(path)).ok()) return false;
  platform::OpenOptions o;
  o.access = platform::Access::kReadWrite;
  o.share = platform::Share::kShared;
  // Existing content stays, so later runs add to it.
  o.disposition = platform::Disposition::kOpenAlways;
  return env->OpenFile(path, o, &file_).ok();
}

bool ConvertLog::Line(std::string_view text) {
  if (!file_) return false;
  std::string line;
  line.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\n') {
      line += platform::kTextLineBreak;
    } else {
      line.push_back(c);
    }
  }
  if (text.empty() || text.back() != '\n') line += platform::kTextLineBreak;
  line.push_back('\0');
  // The end is asked for on each call, since other writers sharing the file may have extended it.
  uint64_t end = 0;
  platform::Status s = file_->Size(&end);
  if (s.ok()) s = file_->WriteAt(end, line.data(), line.size());
  return s.ok();
}

std::string LogDateText() {
  char text[32];
  // A failed conversion gives an empty text.
  if (!CtimeText(platform::GetEnv()->NowUnix(), text)) return std::string();
  return text;
}

}  // namespace kvw::dbsetup
