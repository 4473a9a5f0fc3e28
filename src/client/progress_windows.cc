// The progress line on a Windows console: shown only when standard error is
// a console. Where the console takes virtual-terminal sequences the line is
// erased with them; elsewhere it is overwritten with spaces.
#include <windows.h>

#include <cstdio>

#include "client/progress.h"

namespace tarvix::client {
namespace {

bool vtEnabled = false;
size_t lastWidth = 0;

bool stderrIsConsole() {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return false;
  vtEnabled = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
              ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

void writeLine(const std::string& text) {
  std::string line = "\r" + text;
  if (vtEnabled) {
    line += "\033[K";
  } else if (text.size() < lastWidth) {
    line += std::string(lastWidth - text.size(), ' ') + "\r" + text;
  }
  lastWidth = text.size();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Progress::Progress() : terminal_(stderrIsConsole()) {}

Progress::~Progress() { clear(); }

void Progress::show(const std::string& what, int msLeft) {
  if (!terminal_) return;
  std::string line = what;
  if (msLeft >= 0) line += ", " + std::to_string((msLeft + 999) / 1000) + " s left";
  writeLine(line);
  shown_ = true;
}

void Progress::clear() {
  if (!terminal_ || !shown_) return;
  writeLine("");
  std::fputs("\r", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace tarvix::client
