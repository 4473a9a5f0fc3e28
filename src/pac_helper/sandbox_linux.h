// The PAC helper's sandbox on Linux: once set, the process keeps for the rest
// of its life only what evaluating PAC scripts and reading the desktop's
// proxy settings need, and cannot get anything back.
//
//  - no_new_privs: nothing it starts or maps gains rights (set-user-ID files,
//    file capabilities).
//  - Landlock, where the kernel has it: files are readable only under the
//    trees of ReadableTrees() below; nothing may be written, made, removed
//    or renamed anywhere; no TCP port may be bound; on kernels that scope
//    them, no signal leaves the helper and no abstract socket is reached.
//  - seccomp: the system calls of kAllowedCalls in sandbox_linux.cc (with
//    their argument checks); any other ends the process at once.
//
// A helper the sandbox ends is one failed evaluation for the host, like a
// helper that hit a limit: the host starts another.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace tarvix::pachelper {

// Where the helper's libraries and settings are, as the process sees them
// before it is locked down.
struct SandboxInputs {
  // The kernel's Landlock ABI (landlockAbi()); 0 as on a kernel without it.
  int landlockAbi = 0;
  // Directories of the shared objects loaded so far (the modules loaded
  // later, NSS, GIO, gconv and OpenSSL's, live beside them).
  std::vector<std::string> libraryDirs;
  // As GLib answers them (which honours HOME and the XDG_* variables).
  std::string userConfigDir, userDataDir, userRuntimeDir;
  std::vector<std::string> systemDataDirs, systemConfigDirs;
  // OpenSSL's built-in trust store and its directory (OPENSSLDIR).
  std::string defaultCertFile, defaultCertDir, opensslDir;
  // The environment's say, where it has one (empty when unset): the trust
  // store used for the fetch is the probe's, which honours these.
  std::string sslCertFile, sslCertDir;
  std::string tzDir;  // TZDIR, the time zone database elsewhere
  std::string gsettingsSchemaDir, dconfProfile, gioModuleDir, gioExtraModules;
};

// The inputs of this process. Asks GLib for its directories, which it keeps
// for the life of the process: the helper reads its settings from there
// after it is locked down too.
SandboxInputs currentSandboxInputs();

// The files and directory trees the helper may read once locked down, as
// absolute paths; a path that does not exist is left out when the rules are
// made. Nothing in a user's home is among them but the desktop settings'
// own files (and what SSL_CERT_FILE/SSL_CERT_DIR name); relative paths and
// empty entries in the environment are ignored.
std::vector<std::string> readableTrees(const SandboxInputs& inputs);

// The Landlock ABI version of the running kernel; 0 when the kernel has no
// Landlock or it is not enabled.
int landlockAbi();

struct SandboxReport {
  int landlockAbi = 0;  // 0: seccomp and no_new_privs only
  std::string note;     // what the helper says once on its stderr, if anything
};

// Locks the calling process down for good, as described above. Call it
// while the process has one thread (the rule sets apply to the caller and
// what it starts afterwards). An error means the process is not in the
// sandbox and must not evaluate anything.
StatusOr<SandboxReport> lockDown(const SandboxInputs& inputs);

}  // namespace tarvix::pachelper
