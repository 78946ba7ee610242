// Where the commit, its retries and the recovery of an interrupted commit write their lines: the HTML
// installation log in the installer, a list in tests. The caller passes the sink, so this code does not
// depend on the log itself.
// Thread safety: a sink is called from the thread that runs the commit or the recovery only.
#pragma once

#include <string>
#include <vector>

namespace Kestrune::Installer {

class LogLineSink {
 public:
  virtual ~LogLineSink() = default;
  // Appends one line (no line end) to the log.
  virtual void AddLine(const std::string& line) = 0;
};

// Keeps the lines in order, for a caller that writes them later (the recovery at start-up runs before
// the installation log is open) or checks them.
class LogLineList : public LogLineSink {
 public:
  void AddLine(const std::string& line) override { lines_.push_back(line); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace Kestrune::Installer
