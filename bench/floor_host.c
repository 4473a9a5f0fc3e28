/* The floor that the host is measured against, on Linux and on Windows: the
   least a program can do to speak frames. Answers every frame with one fixed
   status reply until its input ends (status 0), or ends with status 1 on a
   bad length or a short body. The cold-start benchmarks send it one frame
   and close its input; the browser test sends it several. Plain C and the
   system's own read and write calls, nothing else, so that it starts as fast
   as a program can. */
#include <stdint.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

static int readFull(char* buf, uint32_t n) {
  uint32_t have = 0;
  while (have < n) {
#ifdef _WIN32
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf + have, n - have, &got, NULL) || got == 0)
      return -1;
#else
    ssize_t got = read(0, buf + have, n - have);
    if (got <= 0) return -1;
#endif
    have += (uint32_t)got;
  }
  return 0;
}

static int writeFull(const unsigned char* buf, uint32_t n) {
#ifdef _WIN32
  DWORD put = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &put, NULL) && put == n ? 0 : -1;
#else
  return write(1, buf, n) == (ssize_t)n ? 0 : -1;
#endif
}

int main(void) {
  static char body[819200];
  static const char reply[] =
      "{\"version\":2,\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"ok\":true,"
      "\"message\":\"Native host connected. Probe and file settings come from managed "
      "extension policy.\"}";
  unsigned char out[4 + sizeof reply];
  uint32_t len = (uint32_t)(sizeof reply - 1);
  out[0] = len & 0xFF;
  out[1] = (len >> 8) & 0xFF;
  out[2] = (len >> 16) & 0xFF;
  out[3] = (len >> 24) & 0xFF;
  memcpy(out + 4, reply, len);
  for (;;) {
    unsigned char header[4];
    if (readFull((char*)header, 4) != 0) return 0;
    uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | ((uint32_t)header[3] << 24);
    if (n == 0 || n > sizeof body || readFull(body, n) != 0) return 1;
    if (writeFull(out, 4 + len) != 0) return 1;
  }
}
