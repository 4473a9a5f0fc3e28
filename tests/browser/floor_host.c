/* The floor for the browser benchmark: answers every frame with one fixed
   status reply until its input ends. */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

static int readFull(char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    ssize_t got = read(0, buf + have, n - have);
    if (got <= 0) return -1;
    have += (size_t)got;
  }
  return 0;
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
    if (write(1, out, 4 + len) != (ssize_t)(4 + len)) return 1;
  }
}
