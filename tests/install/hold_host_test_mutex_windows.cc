// Holds the mutex that the tests starting tarvix-host.exe take in turn, for a
// test script outside the test binary that uses the machine's registry key:
// prints "held" once it owns the mutex and releases it when its standard
// input ends (the script closes it, or exits). Exit status 1 when the mutex
// cannot be had.
#include <windows.h>

#include <cstdio>

#include "e2e/harness/host_harness.h"

int main() {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, tarvix::e2e::kHostTestMutexName);
  if (mutex == nullptr) return 1;
  // An abandoned mutex (its last owner died) is owned all the same.
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buffer[256];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
         n > 0) {
  }
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
  return 0;
}
