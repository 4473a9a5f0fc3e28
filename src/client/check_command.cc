#include "client/check_command.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/check_report.h"
#include "client/host_exchange.h"
#include "client/options.h"
#include "client/render.h"
#include "identity/device_id.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/identity_store.h"
#include "platform/posix/proxy_resolver_posix.h"
#include "route/pac.h"

namespace tarvix::client {
namespace {

constexpr std::string_view kHostName = kCheckHostName;
constexpr size_t kJsonFileLimit = 1 << 20;

// ---------------------------------------------------------------------------
// Where the browsers look, on this platform. Only this table and the readers
// of registrations and policies below know the platform's places; on Windows
// a table of the registry keys each browser searches (HKCU and HKLM, both
// registry views, and the policies under Software\Policies) would take its
// place, and the checks stay as they are.

struct BrowserPlaces {
  const char* id;         // in check ids: registration.<id>.user
  const char* name;       // for people
  const char* userDir;    // the per-user registrations, under the user's configuration folder
  const char* systemDir;  // the system-wide registrations
  const char* policyDir;  // the managed policies (*.json)
};

constexpr BrowserPlaces kLinuxBrowsers[] = {
    {"chromium", "Chromium", "chromium/NativeMessagingHosts",
     "/etc/chromium/native-messaging-hosts", "/etc/chromium/policies/managed"},
    {"chrome", "Chrome", "google-chrome/NativeMessagingHosts",
     "/etc/opt/chrome/native-messaging-hosts", "/etc/opt/chrome/policies/managed"},
    {"edge", "Edge", "microsoft-edge/NativeMessagingHosts", "/etc/opt/edge/native-messaging-hosts",
     "/etc/opt/edge/policies/managed"},
};

// The user's configuration folder, as the browsers and tarvix-register
// take it: XDG_CONFIG_HOME, else HOME/.config.
std::string userConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

// ---------------------------------------------------------------------------

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A regular file this user may run.
bool runnable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The managed policies on native messaging of one browser, merged over its
// policy files in name order (a later file's value wins, as for the
// browser when files disagree).
NativeMessagingPolicy readPolicies(const std::string& dir) {
  NativeMessagingPolicy p;
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
        files.push_back(dir + "/" + name);
      }
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  // The newer names win over the older ones within one file.
  std::optional<std::vector<std::string>> white, black;
  for (const std::string& f : files) {
    StatusOr<std::string> text = readFileLimited(f, kJsonFileLimit);
    if (!text.ok()) {
      p.unreadable.push_back(f + " (" + text.status().message() + ")");
      continue;
    }
    std::optional<std::vector<std::string>> allow, block, oldAllow, oldBlock;
    std::optional<bool> userLevel;
    const bool ok = json::decodeDocument(*text, [&](json::Reader& r) {
      return json::decodeRecord(
          r,
          {"NativeMessagingAllowlist", "NativeMessagingBlocklist", "NativeMessagingWhitelist",
           "NativeMessagingBlacklist", "NativeMessagingUserLevelHosts"},
          false, [&](size_t i, json::Reader& fr) {
            if (i == 4) {
              bool b = true;
              if (!json::decodeBool(fr, b)) return false;
              userLevel = b;
              return true;
            }
            std::optional<std::vector<std::string>>* target[] = {&allow, &block, &oldAllow,
                                                                 &oldBlock};
            std::vector<std::string> list;
            if (!json::decodeTextList(fr, list)) return false;
            *target[i] = std::move(list);
            return true;
          });
    });
    if (!ok) {
      p.unreadable.push_back(f + " (not valid JSON, or a value of the wrong type)");
      continue;
    }
    if (allow || oldAllow) {
      p.allowlist = allow ? allow : oldAllow;
      p.allowlistSource =
          f + (allow ? " (NativeMessagingAllowlist)" : " (NativeMessagingWhitelist)");
    }
    if (block || oldBlock) {
      p.blocklist = block ? block : oldBlock;
      p.blocklistSource =
          f + (block ? " (NativeMessagingBlocklist)" : " (NativeMessagingBlacklist)");
    }
    if (userLevel) {
      p.userLevelHosts = userLevel;
      p.userLevelHostsSource = f;
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// A one-shot HTTP server on loopback for the PAC helper's check.

class ScriptServer {
 public:
  explicit ScriptServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string response =
          "HTTP/1.0 200 OK\r\nContent-Type: "
          "application/x-ns-proxy-autoconfig\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      size_t done = 0;
      while (done < response.size()) {
        const ssize_t n = ::send(c, response.data() + done, response.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------

class Doctor {
 public:
  explicit Doctor(CheckOptions o) : o_(std::move(o)) {}

  // Returns false when the tool itself cannot go on.
  bool run(std::string& toolError) {
    if (o_.hostPath.empty()) {
      StatusOr<std::string> beside = hostBesideClient();
      if (!beside.ok()) {
        toolError = beside.status().message();
        return false;
      }
      o_.hostPath = *beside;
    }
    checkInstall();
    checkHostStarts();
    std::vector<std::string> usableIn;
    for (const BrowserPlaces& b : kLinuxBrowsers) {
      const bool userOk = checkRegistration(b, true);
      const bool systemOk = checkRegistration(b, false);
      if (checkPolicy(b, userOk, systemOk)) {
        usableIn.push_back(b.name);
      }
    }
    addRegistered(usableIn, "install/linux/install.sh or tarvix-register registers it", checks_);
    checkIdentity();
    checkPacHelper();
    checkTrustStore();
    return true;
  }

  const std::vector<Check>& checks() const { return checks_; }

 private:
  void add(std::string id, Verdict v, std::string text) {
    checks_.push_back({std::move(id), v, std::move(text)});
  }

  std::string systemPlace(const char* path) const { return o_.root + path; }

  void checkInstall() {
    const std::optional<std::string> host = realPath(o_.hostPath);
    if (!host || !runnable(*host)) {
      add("install", Verdict::kFail, o_.hostPath + " is missing or cannot be run");
      return;
    }
    host_ = *host;
    const std::string manifest = dirOf(*host) + "/native-host.json";
    StatusOr<HostManifest> m = readManifest(manifest);
    if (!m.ok()) {
      add("install", Verdict::kFail, m.status().message());
      return;
    }
    if (m->allowedOrigins.empty()) {
      add("install", Verdict::kFail, manifest + " allows no caller (allowed_origins is empty)");
      return;
    }
    origins_ = m->allowedOrigins;
    add("install", Verdict::kPass, *host + ", whose native-host.json allows " + joined(origins_));
  }

  void checkHostStarts() { checkHostAnswers(host_, origins_, checks_); }

  // Checks one registration; returns whether it is there and sound.
  bool checkRegistration(const BrowserPlaces& b, bool user) {
    const std::string id = std::string("registration.") + b.id + (user ? ".user" : ".system");
    const std::string dir = user ? userConfigHome() + "/" + b.userDir : systemPlace(b.systemDir);
    const std::string file = dir + "/" + std::string(kHostName) + ".json";
    const std::string scope = std::string(b.name) + (user ? ", per user: " : ", system-wide: ");
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      add(id, Verdict::kSkip, scope + "not registered (no " + file + ")");
      return false;
    }
    StatusOr<HostManifest> m = readManifest(file);
    if (!m.ok()) {
      add(id, Verdict::kFail, scope + m.status().message());
      return false;
    }
    std::vector<std::string> pathFaults;
    if (m->path.empty() || m->path[0] != '/') {
      pathFaults.push_back("its path \"" + m->path + "\" is not absolute");
    } else {
      const std::optional<std::string> target = realPath(m->path);
      if (!target || !runnable(*target)) {
        pathFaults.push_back("its path " + m->path + " is missing or cannot be run");
      } else if (!host_.empty() && *target != host_) {
        pathFaults.push_back("its path " + m->path + " is not this installation's " + host_);
      }
    }
    std::vector<std::string> faults = registrationFaults(*m, origins_, std::move(pathFaults));
    if (!faults.empty()) {
      add(id, Verdict::kFail, scope + file + ": " + joined(faults, "; "));
      return false;
    }
    add(id, Verdict::kPass, scope + file + " names " + m->path);
    return true;
  }

  // Checks a browser's policies against its registrations; returns whether
  // the browser can start the host through one of them.
  bool checkPolicy(const BrowserPlaces& b, bool user, bool system) {
    const std::string dir = systemPlace(b.policyDir);
    return judgePolicy(b.id, b.name, readPolicies(dir), user, system, dir, checks_);
  }

  void checkIdentity() {
    checkInstallationIdentity(" (tarvix-host --initialize-device-id, run once as root, makes it)",
                              checks_);
  }

  void checkPacHelper() {
    const std::string helper = dirOf(host_.empty() ? o_.hostPath : host_) + "/tarvix-pac";
    if (!runnable(helper)) {
      add("pac-helper", Verdict::kFail,
          helper + " is missing or cannot be run (PAC and GNOME proxy settings fail without it)");
      return;
    }
    ScriptServer server("function FindProxyForURL(url, host) { return \"DIRECT\"; }\n");
    if (server.port() == 0) {
      add("pac-helper", Verdict::kSkip, "no loopback server could be started to serve a script");
      return;
    }
    platform::PosixProxyOptions options;
    options.helperPath = helper;
    std::shared_ptr<platform::ProxyResolver> services =
        platform::makePosixProxyResolver(std::move(options));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/check.pac";
    const rules::Route route =
        route::getPACProxy(*services, "https://example.com/", url, false, true);
    if (!route.ok()) {
      add("pac-helper", Verdict::kFail,
          helper + " failed to evaluate a trivial script: " + route.error() +
              (route.status().code() != 0 ? " (" + std::to_string(route.status().code()) + ")"
                                          : ""));
    } else if (!route.isDirect()) {
      add("pac-helper", Verdict::kFail, helper + " gave a proxy where the script answers DIRECT");
    } else {
      add("pac-helper", Verdict::kPass, helper + " starts and evaluates a script");
    }
  }

  void checkTrustStore() {
    const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
    const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
    const std::string file = fileEnv != nullptr ? fileEnv : X509_get_default_cert_file();
    const std::string dirs = dirEnv != nullptr ? dirEnv : X509_get_default_cert_dir();
    size_t inFile = 0;
    if (X509_STORE* store = X509_STORE_new()) {
      if (X509_STORE_load_file(store, file.c_str()) == 1) {
        inFile = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
      }
      X509_STORE_free(store);
    }
    // The directory holds certificates under their subject hash (NNNNNNNN.D).
    size_t inDirs = 0;
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t colon = dirs.find(':', start);
      const std::string d = dirs.substr(start, colon - start);
      if (DIR* h = d.empty() ? nullptr : ::opendir(d.c_str())) {
        while (dirent* e = ::readdir(h)) {
          const std::string n = e->d_name;
          const size_t dot = n.find('.');
          if (dot == 8 && n.size() > 9 && ::access((d + "/" + n).c_str(), R_OK) == 0) ++inDirs;
        }
        ::closedir(h);
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    const std::string where = file + " and " + dirs;
    if (inFile + inDirs == 0) {
      add("trust-store", Verdict::kFail,
          "no certificate can be read from " + where + " (every probe would fail to verify)");
    } else {
      add("trust-store", Verdict::kPass,
          std::to_string(inFile) + " certificates in " + file + ", " + std::to_string(inDirs) +
              " in " + dirs);
    }
  }

  CheckOptions o_;
  std::string host_;                  // the installation's tarvix-host, resolved
  std::vector<std::string> origins_;  // its native-host.json's allowed_origins
  std::vector<Check> checks_;
};

}  // namespace

int runCheckCommand(const std::vector<std::string>& args) {
  CheckOptions o;
  if (const int status = parseCheckArguments(args, o); status >= 0) return status;
  const bool json = o.json;
  Doctor doctor(std::move(o));
  std::string toolError;
  if (!doctor.run(toolError)) return reportToolError(json, toolError);
  return reportChecks(json, doctor.checks());
}

}  // namespace tarvix::client
