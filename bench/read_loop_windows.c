/* The floor for the append-scan benchmark on Windows: for each byte read
   from standard input, reads every file named on the command line to its end
   with a plain ReadFile loop (64 KiB, the host's read size), then writes the
   number of bytes read as one line. Ends at end of input. */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  static char buf[65536];
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char command;
  DWORD got = 0;
  while (ReadFile(in, &command, 1, &got, NULL) && got == 1) {
    unsigned long long total = 0;
    for (int i = 1; i < argc; ++i) {
      HANDLE f = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
      if (f == INVALID_HANDLE_VALUE) return 1;
      DWORD n = 0;
      while (ReadFile(f, buf, sizeof buf, &n, NULL) && n > 0) total += n;
      CloseHandle(f);
    }
    char line[32];
    const int len = snprintf(line, sizeof line, "%llu\n", total);
    DWORD put = 0;
    if (!WriteFile(out, line, (DWORD)len, &put, NULL) || put != (DWORD)len) return 1;
  }
  return 0;
}
