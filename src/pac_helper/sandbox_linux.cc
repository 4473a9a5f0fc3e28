#include "pac_helper/sandbox_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <link.h>
#include <linux/landlock.h>
#include <linux/netlink.h>
#include <openssl/x509.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARVIX_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TARVIX_LEAK_SANITIZER 1
#endif
#endif
#if defined(TARVIX_LEAK_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tarvix::pachelper {

namespace {

// ---------------------------------------------------------------------------
// The system calls the helper makes once it is locked down, with why. Any
// call not listed here, and a listed call whose arguments fail its check in
// installSeccomp(), ends the process (SECCOMP_RET_KILL_PROCESS).
//
// Not listed, so fatal: execve/execveat, fork/vfork and clone without
// CLONE_THREAD (no new process), ptrace, process_vm_*, set*uid/set*gid and
// capset (no change of identity), listen/accept (no listening socket),
// unlink/rename/link/symlink/chmod/chown/truncate (no change to any file),
// mount, chroot, keyctl, bpf, perf_event_open, io_uring, userfaultfd,
// memfd_create, personality, fcntl(F_SETOWN) and every call of another
// architecture.
// ---------------------------------------------------------------------------
struct CallGroup {
  const char* why;
  std::vector<int> calls;
};

const std::vector<CallGroup>& allowedCalls() {
  static const std::vector<CallGroup> kAllowedCalls = {
      {"memory: the allocator, the script engine's heap, the loader mapping NSS, GIO and "
       "OpenSSL modules",
       {SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
        SCMP_SYS(madvise)}},
      {"descriptors already open or opened for reading (openat is checked below; Landlock "
       "decides which files): the request pipes, sockets, settings, certificates",
       {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
        SCMP_SYS(close), SCMP_SYS(lseek), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3),
        SCMP_SYS(pipe2)}},
      {"looking at files without opening them: stat, links, listings (resolver and settings "
       "files, module and certificate directories)",
       {SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(statx),
        SCMP_SYS(statfs), SCMP_SYS(fstatfs), SCMP_SYS(getdents64), SCMP_SYS(readlink),
        SCMP_SYS(readlinkat), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
        SCMP_SYS(getcwd)}},
      {"threads: curl's resolver thread, GLib's worker thread (clone itself is checked below)",
       {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
        SCMP_SYS(sched_getaffinity), SCMP_SYS(gettid), SCMP_SYS(set_tid_address), SCMP_SYS(exit)}},
      {"waiting for sockets, pipes and wake-ups (curl, GLib)",
       {SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6),
        SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait),
        SCMP_SYS(eventfd2), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep)}},
      {"time and the request's limits: clocks, the CPU timer, the wall-time alarm, its own "
       "resource use and limits (prlimit64 is checked below)",
       {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
        SCMP_SYS(timer_settime), SCMP_SYS(timer_gettime), SCMP_SYS(alarm), SCMP_SYS(getitimer),
        SCMP_SYS(setitimer), SCMP_SYS(getrusage), SCMP_SYS(getrlimit), SCMP_SYS(setrlimit)}},
      {"signal handling within the process (kill and tgkill are checked below)",
       {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
        SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall)}},
      {"reading its own identity and the machine's (no call that changes them)",
       {SCMP_SYS(getpid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid),
        SCMP_SYS(getegid), SCMP_SYS(getresuid), SCMP_SYS(getresgid), SCMP_SYS(getgroups),
        SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(getrandom)}},
      {"sockets it made (socket and bind are checked below): the script fetch, DNS over UDP "
       "and TCP, the route netlink socket of myIpAddress and address sorting",
       {SCMP_SYS(connect), SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg),
        SCMP_SYS(recvfrom), SCMP_SYS(recvmsg), SCMP_SYS(recvmmsg), SCMP_SYS(getsockname),
        SCMP_SYS(getpeername), SCMP_SYS(setsockopt), SCMP_SYS(getsockopt), SCMP_SYS(shutdown)}},
      {"GIO's keyfile settings backend watches its file",
       {SCMP_SYS(inotify_init1), SCMP_SYS(inotify_add_watch), SCMP_SYS(inotify_rm_watch)}},
      {"ending", {SCMP_SYS(exit_group)}},
  };
  return kAllowedCalls;
}

// Open flags that ask for more than reading.
constexpr uint64_t kWriteOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

class Filter {
 public:
  Filter() : ctx_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {}
  ~Filter() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  bool ok() const { return ctx_ != nullptr && rc_ == 0; }
  int rc() const { return rc_; }
  scmp_filter_ctx get() const { return ctx_; }

  template <typename... Args>
  void add(uint32_t action, int call, Args... args) {
    if (rc_ != 0 || ctx_ == nullptr) return;
    const scmp_arg_cmp cmps[] = {args..., scmp_arg_cmp{}};
    rc_ = seccomp_rule_add_array(ctx_, action, call, sizeof...(args), cmps);
  }
  void attr(scmp_filter_attr a, uint32_t value) {
    if (rc_ == 0 && ctx_ != nullptr) rc_ = seccomp_attr_set(ctx_, a, value);
  }

 private:
  scmp_filter_ctx ctx_;
  int rc_ = 0;
};

// A check of argument `arg`: for SCMP_CMP_MASKED_EQ, (argument & a) == b.
scmp_arg_cmp cmp(unsigned arg, scmp_compare op, uint64_t a, uint64_t b = 0) {
  return scmp_arg_cmp{arg, op, a, b};
}

Status installSeccomp() {
  Filter f;
  if (f.get() == nullptr) return Status::error("seccomp_init failed");
  // Calls of another architecture (32-bit and x32 entry points included)
  // end the process as well.
  f.attr(SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  f.attr(SCMP_FLTATR_CTL_NNP, 1);
  // A binary tree over the call numbers instead of a list: every call the
  // helper makes pays for the filter.
  f.attr(SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (const CallGroup& group : allowedCalls()) {
    for (int call : group.calls) f.add(SCMP_ACT_ALLOW, call);
  }
  const uint32_t refuse = SCMP_ACT_ERRNO(EACCES);
  // Files are opened for reading only. Asking for more is refused with an
  // error, not fatal: the dconf settings backend opens its shared flag file
  // read-write on every read of the settings, and goes on without it.
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(openat), cmp(2, SCMP_CMP_MASKED_EQ, kWriteOpenFlags, 0));
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(open), cmp(1, SCMP_CMP_MASKED_EQ, kWriteOpenFlags, 0));
  for (const uint64_t flag :
       {uint64_t(O_WRONLY), uint64_t(O_RDWR), uint64_t(O_CREAT), uint64_t(O_TRUNC)}) {
    f.add(refuse, SCMP_SYS(openat), cmp(2, SCMP_CMP_MASKED_EQ, flag, flag));
    f.add(refuse, SCMP_SYS(open), cmp(1, SCMP_CMP_MASKED_EQ, flag, flag));
  }
  f.add(refuse, SCMP_SYS(creat));
  // Its flags are out of the filter's reach; the C library falls back to openat.
  f.add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
  // GIO's keyfile backend makes its settings directory when it is missing;
  // it reads no settings then.
  f.add(refuse, SCMP_SYS(mkdir));
  f.add(refuse, SCMP_SYS(mkdirat));
  // Threads only: clone must share the thread group. clone3 keeps its flags
  // in memory the filter cannot read; the C library falls back to clone.
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(clone),
        cmp(0, SCMP_CMP_MASKED_EQ, uint64_t(CLONE_THREAD), uint64_t(CLONE_THREAD)));
  f.add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // GLib's thread pools copy the scheduling of the thread that made them
  // into their threads when it can read it; otherwise they start their
  // threads from a thread of their own, with no sched_setattr.
  f.add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(sched_getattr));
  // Sockets: TCP and UDP over IPv4 and IPv6 (fetch, DNS, the source
  // address probes of address sorting) and the route netlink socket of
  // getifaddrs. Local sockets (the name service cache daemon, D-Bus for
  // dconf's change notifications) are refused with an error the libraries
  // handle; socket pairs are curl's wake-up channel.
  for (const int family : {AF_INET, AF_INET6}) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      f.add(SCMP_ACT_ALLOW, SCMP_SYS(socket), cmp(0, SCMP_CMP_EQ, uint64_t(family)),
            cmp(1, SCMP_CMP_MASKED_EQ, 0xf, uint64_t(type)));
    }
  }
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(socket), cmp(0, SCMP_CMP_EQ, uint64_t(AF_NETLINK)),
        cmp(2, SCMP_CMP_EQ, uint64_t(NETLINK_ROUTE)));
  f.add(refuse, SCMP_SYS(socket), cmp(0, SCMP_CMP_EQ, uint64_t(AF_UNIX)));
  // Stream pairs only: a datagram socket bound to a name would receive from
  // anyone, a stream socket cannot listen.
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(socketpair), cmp(0, SCMP_CMP_EQ, uint64_t(AF_UNIX)),
        cmp(1, SCMP_CMP_MASKED_EQ, 0xf, uint64_t(SOCK_STREAM)));
  // bind only with the length of a netlink address (getifaddrs binds its
  // netlink socket): an IPv4 or IPv6 socket refuses an address that short,
  // so no port can be bound and nothing listens.
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(bind), cmp(2, SCMP_CMP_EQ, uint64_t(sizeof(sockaddr_nl))));
  // Descriptor flags and copies; not F_SETOWN/F_SETSIG, by which I/O on a
  // descriptor would signal another process.
  for (const int command : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL}) {
    f.add(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), cmp(1, SCMP_CMP_EQ, uint64_t(command)));
  }
  // Terminal and socket queries only, and interface names and indexes
  // (scoped IPv6 addresses, such as a link-local name server's).
  for (const unsigned long request : {TCGETS, FIONREAD, FIONBIO, SIOCGIFINDEX, SIOCGIFNAME}) {
    f.add(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), cmp(1, SCMP_CMP_EQ, uint64_t(request)));
  }
  // Naming its threads.
  for (const int option : {PR_SET_NAME, PR_GET_NAME}) {
    f.add(SCMP_ACT_ALLOW, SCMP_SYS(prctl), cmp(0, SCMP_CMP_EQ, uint64_t(option)));
  }
  // Signals to itself only (abort, raise); its own limits only.
  const auto self = uint64_t(::getpid());
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(kill), cmp(0, SCMP_CMP_EQ, self));
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), cmp(0, SCMP_CMP_EQ, self));
  f.add(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), cmp(0, SCMP_CMP_EQ, 0));
  if (!f.ok()) return Status::error("seccomp rule: " + std::string(std::strerror(-f.rc())));
  const int rc = seccomp_load(f.get());
  if (rc != 0) return Status::error("seccomp_load: " + std::string(std::strerror(-rc)));
  return Status();
}

// ---------------------------------------------------------------------------
// Landlock, by raw system calls. The rights of newer ABIs are spelled out
// here: the C library's headers may be older than the running kernel.
// ---------------------------------------------------------------------------
constexpr uint64_t kFsTruncate = 1ULL << 14;        // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;        // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;         // ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

// The kernel's ruleset attributes as of ABI 6; older kernels take a prefix.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

constexpr uint64_t kFsAbi1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status errnoError(const std::string& what) {
  const int e = errno;
  return Status::error(what + ": " + std::strerror(e), e);
}

Status installLandlock(int abi, const std::vector<std::string>& trees) {
  RulesetAttr attr{};
  attr.handledAccessFs = kFsAbi1;
  if (abi >= 2) attr.handledAccessFs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handledAccessFs |= kFsTruncate;
  if (abi >= 5) attr.handledAccessFs |= kFsIoctlDev;
  // Handled without a rule: no TCP port may be bound at all.
  if (abi >= 4) attr.handledAccessNet = kNetBindTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnix | kScopeSignal;
  const size_t size = abi >= 6   ? sizeof(RulesetAttr)
                      : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                 : offsetof(RulesetAttr, handledAccessNet);
  const Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (ruleset.get() < 0) return errnoError("landlock_create_ruleset");
  for (const std::string& path : trees) {
    const Fd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (target.get() < 0) continue;  // not on this system
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) continue;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    if (S_ISDIR(st.st_mode)) rule.allowed_access |= LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = target.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) !=
        0) {
      return errnoError("landlock_add_rule " + path);
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return errnoError("landlock_restrict_self");
  }
  return Status();
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(':', start), list.size());
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SandboxInputs currentSandboxInputs() {
  SandboxInputs in;
  in.landlockAbi = landlockAbi();
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* dirs = static_cast<std::vector<std::string>*>(data);
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const std::string dir = name.empty() || name[0] != '/' ? "" : parentOf(name);
        if (!dir.empty() && std::find(dirs->begin(), dirs->end(), dir) == dirs->end()) {
          dirs->push_back(dir);
        }
        return 0;
      },
      &in.libraryDirs);
  in.userConfigDir = g_get_user_config_dir();
  in.userDataDir = g_get_user_data_dir();
  in.userRuntimeDir = g_get_user_runtime_dir();
  for (const gchar* const* d = g_get_system_data_dirs(); *d != nullptr; ++d) {
    in.systemDataDirs.emplace_back(*d);
  }
  for (const gchar* const* d = g_get_system_config_dirs(); *d != nullptr; ++d) {
    in.systemConfigDirs.emplace_back(*d);
  }
  in.defaultCertFile = X509_get_default_cert_file();
  in.defaultCertDir = X509_get_default_cert_dir();
  in.opensslDir = parentOf(in.defaultCertFile);
  in.sslCertFile = envOrEmpty(X509_get_default_cert_file_env());
  in.sslCertDir = envOrEmpty(X509_get_default_cert_dir_env());
  in.tzDir = envOrEmpty("TZDIR");
  in.gsettingsSchemaDir = envOrEmpty("GSETTINGS_SCHEMA_DIR");
  in.dconfProfile = envOrEmpty("DCONF_PROFILE");
  in.gioModuleDir = envOrEmpty("GIO_MODULE_DIR");
  in.gioExtraModules = envOrEmpty("GIO_EXTRA_MODULES");
  return in;
}

std::vector<std::string> readableTrees(const SandboxInputs& in) {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& path) {
    if (path.empty() || path[0] != '/') return;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  };
  // Libraries and the modules loaded beside them later (NSS, GIO, gconv,
  // OpenSSL providers), and the loader's cache for finding them.
  for (const std::string& d : in.libraryDirs) add(d);
  add("/etc/ld.so.cache");
  // Name resolution.
  for (const char* f : {"/etc/resolv.conf", "/etc/hosts", "/etc/host.conf", "/etc/nsswitch.conf",
                        "/etc/gai.conf"}) {
    add(f);
  }
  // Local time, for the scripts' date and time functions: the zone file
  // (often a link into the zone database), the database, and TZDIR.
  for (const char* f : {"/etc/localtime", "/etc/timezone", "/usr/share/zoneinfo"}) add(f);
  add(in.tzDir);
  // The trust store: OpenSSL's directory and the system's certificates
  // (Debian's and Fedora's layouts), and what the environment names.
  add(in.opensslDir);
  add(in.defaultCertDir);
  add(in.defaultCertFile);
  for (const char* d :
       {"/etc/ssl", "/usr/share/ca-certificates", "/usr/local/share/ca-certificates", "/etc/pki"}) {
    add(d);
  }
  add(in.sslCertFile);
  for (const std::string& d : splitList(in.sslCertDir)) add(d);
  // The desktop settings: schemas, the keyfile backend's files, dconf's
  // databases and profiles, GIO's modules.
  for (const std::string& d : splitList(in.gsettingsSchemaDir)) add(d);
  if (!in.userDataDir.empty()) add(in.userDataDir + "/glib-2.0/schemas");
  for (const std::string& d : in.systemDataDirs) {
    if (d.empty()) continue;
    add(d + "/glib-2.0/schemas");
    add(d + "/dconf");
  }
  if (!in.userConfigDir.empty()) {
    add(in.userConfigDir + "/glib-2.0/settings");
    add(in.userConfigDir + "/dconf");
  }
  if (!in.userRuntimeDir.empty()) add(in.userRuntimeDir + "/dconf");
  add("/etc/glib-2.0/settings");
  for (const std::string& d : in.systemConfigDirs) {
    if (!d.empty()) add(d + "/glib-2.0/settings");
  }
  add("/etc/dconf");
  add(in.dconfProfile);
  add(in.gioModuleDir);
  for (const std::string& d : splitList(in.gioExtraModules)) add(d);
  return out;
}

int landlockAbi() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

StatusOr<SandboxReport> lockDown(const SandboxInputs& inputs) {
  SandboxReport report;
#if defined(TARVIX_LEAK_SANITIZER)
  // LeakSanitizer checks at exit from a process it starts and traces,
  // which the sandbox forbids: the check is made now, and not at exit.
  __lsan_do_leak_check();
#endif
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errnoError("PR_SET_NO_NEW_PRIVS");
  report.landlockAbi = inputs.landlockAbi;
  if (report.landlockAbi == 0) {
    report.note =
        "tarvix-pac: this kernel has no Landlock (or it is disabled): files are not confined, "
        "system calls are (seccomp)\n";
  } else {
    std::vector<std::string> trees = readableTrees(inputs);
    // /etc/resolv.conf is often a link to a file that the resolver daemon
    // replaces: its directory, so that the replacement is readable too.
    char* resolved = ::realpath("/etc/resolv.conf", nullptr);
    if (resolved != nullptr) {
      const std::string dir = parentOf(resolved);
      std::free(resolved);
      if (dir != "/etc" && !dir.empty()) trees.push_back(dir);
    }
    Status landlock = installLandlock(report.landlockAbi, trees);
    if (!landlock.ok()) return landlock;
  }
  Status seccomp = installSeccomp();
  if (!seccomp.ok()) return seccomp;
  return report;
}

}  // namespace tarvix::pachelper
