/* The floor for the cold-start benchmark on Windows: reads one frame from
   the standard input handle and writes one fixed reply, nothing else. */
#include <windows.h>

/* Loops because one read of a pipe may give fewer bytes than asked for. Returns 0 once all n bytes
   are in buf, and -1 when a read fails or the input ends first, even with part of them read. */
static int readFull(HANDLE in, char* buf, DWORD n) {
  DWORD have = 0;
  while (have < n) {
    DWORD got = 0;
    if (!ReadFile(in, buf + have, n - have, &got, NULL) || got == 0) return -1;
    have += got;
  }
  return 0;
}

int main(void) {
  static char body[819200];
  unsigned char header[4];
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (readFull(in, (char*)header, 4) != 0) return 0;
  DWORD n = header[0] | (header[1] << 8) | (header[2] << 16) | ((DWORD)header[3] << 24);
  /* Checked before the body is read, since the length comes from the peer and body holds 819200
     bytes at most. */
  if (n == 0 || n > sizeof body || readFull(in, body, n) != 0) return 1;
  static const char reply[] =
      "{\"version\":2,\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"ok\":true,"
      "\"message\":\"Native host connected. Probe and file settings come from managed "
      "extension policy.\"}";
  /* Leaves out the terminating NUL that sizeof counts. */
  DWORD len = (DWORD)(sizeof reply - 1);
  unsigned char out[4 + sizeof reply];
  out[0] = len & 0xFF;
  out[1] = (len >> 8) & 0xFF;
  out[2] = (len >> 16) & 0xFF;
  out[3] = (len >> 24) & 0xFF;
  CopyMemory(out + 4, reply, len);
  DWORD put = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out, 4 + len, &put, NULL) && put == 4 + len
             ? 0
             : 1;
}
