// A stand-in for tarvix-host in the Windows client tests (no real host
// behaves so), chosen by the environment the client passes on:
// TARVIX_STAND_IN=stuck writes its process id to the file named by
// TARVIX_STAND_IN_PID, then neither reads nor answers nor exits;
// "bad-reply" answers with a frame that is no reply record; "silent" ends
// with status 1 without answering.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/frame_length.h"

int main() {
  const char* mode = std::getenv("TARVIX_STAND_IN");
  if (mode == nullptr) return 2;
  if (std::strcmp(mode, "stuck") == 0) {
    const char* pidFile = std::getenv("TARVIX_STAND_IN_PID");
    if (pidFile != nullptr) {
      if (FILE* f = std::fopen(pidFile, "w")) {
        std::fprintf(f, "%lu", ::GetCurrentProcessId());
        std::fclose(f);
      }
    }
    ::Sleep(600000);
    return 0;
  }
  if (std::strcmp(mode, "bad-reply") == 0) {
    const std::string frame = tarvix::framed("[1,2]");
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), frame.data(), static_cast<DWORD>(frame.size()),
                &written, nullptr);
    return 0;
  }
  return 1;
}
