#include <unistd.h>

#include <cstdio>

#include "client/progress.h"

namespace tarvix::client {

Progress::Progress() : terminal_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { clear(); }

void Progress::show(const std::string& what, int msLeft) {
  if (!terminal_) return;
  std::string line = what;
  if (msLeft >= 0) line += ", " + std::to_string((msLeft + 999) / 1000) + " s left";
  // Back to the line's start, the text, the rest of the line erased.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (!terminal_ || !shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace tarvix::client
