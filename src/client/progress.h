// A one-line progress display on standard error, for a person watching a
// terminal: what the client waits for and the seconds left. Shows nothing
// when standard error is not a terminal. Thread-compatible.
#pragma once

#include <string>

namespace tarvix::client {

class Progress {
 public:
  Progress();
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Replaces the line with `what` and, when `msLeft` >= 0, ", N s left".
  void show(const std::string& what, int msLeft = -1);
  // Removes the line.
  void clear();

 private:
  bool terminal_;
  bool shown_ = false;
};

}  // namespace tarvix::client
