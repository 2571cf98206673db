// The conversion run's log: "<root>/log/dbcnvrt<t>.txt", appended to by every
// run of the tax type. Each line is written in one write, with a line break
// added when it has none and its terminating zero byte after it, as the
// log's readers have always found it; line breaks are the host's text form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace kvw::dbsetup {

class ConvertLog {
 public:
  // Opens the log for appending, creating the folder and the file when
  // missing; shared with other writers. False when it cannot be opened.
  bool Open(const std::string& root, int taxNumber);
  bool IsOpen() const { return file_ != nullptr; }
  // Appends one line (its inner line breaks in the host's form too); nothing
  // when the log is not open. False when the write failed.
  bool Line(std::string_view text);
  void Close() { file_.reset(); }

  // "<root>/log/dbcnvrt<t>.txt".
  static std::string PathOf(const std::string& root, int taxNumber);

 private:
  std::unique_ptr<platform::File> file_;
};

// The date and time of the platform's clock in the ctime form, without the
// line break ctime ends with, so that a log line stays one line.
std::string LogDateText();

}  // namespace kvw::dbsetup
