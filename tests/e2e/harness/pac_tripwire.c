/* Loaded into the PAC helper by the tests (LD_PRELOAD): a lookup of
 * "sandbox-tripwire.test" starts a process, which the helper's sandbox
 * forbids. Without the sandbox the process starts, ends, and the lookup
 * finds nothing; in it, the helper is ended at the fork. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  if (node != NULL && strcmp(node, "sandbox-tripwire.test") == 0) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, NULL, 0);
    return EAI_NONAME;
  }
  typedef int (*Next)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  const Next next = (Next)dlsym(RTLD_NEXT, "getaddrinfo");
  return next(node, service, hints, res);
}
