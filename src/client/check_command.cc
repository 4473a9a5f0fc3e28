#include "client/check_command.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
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

#include "client/host_exchange.h"
#include "client/options.h"
#include "client/render.h"
#include "identity/device_id.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/identity_store.h"
#include "platform/posix/proxy_services_posix.h"
#include "route/pac.h"

namespace tarvix::client {
namespace {

constexpr std::string_view kHostName = "com.tarvix.host";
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

enum class Verdict { kPass, kWarn, kFail, kSkip };

const char* verdictName(Verdict v) {
  switch (v) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kWarn:
      return "warn";
    case Verdict::kFail:
      return "fail";
    case Verdict::kSkip:
      return "skip";
  }
  return "?";
}

struct Check {
  std::string id;
  Verdict verdict;
  std::string text;
};

struct CheckOptions {
  bool json = false;
  std::string hostPath;
  std::string root;
};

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

std::string joined(const std::vector<std::string>& items, const char* sep = ", ") {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// A registration or manifest: the members the browsers read.
struct HostManifest {
  std::string name, path, type;
  std::vector<std::string> allowedOrigins;
};

StatusOr<HostManifest> readManifest(const std::string& file) {
  StatusOr<std::string> text = readFileLimited(file, kJsonFileLimit);
  if (!text.ok()) return text.status();
  HostManifest m;
  const bool ok = json::decodeDocument(*text, [&](json::Reader& r) {
    return json::decodeRecord(r, {"name", "path", "type", "allowed_origins"}, false,
                              [&](size_t i, json::Reader& fr) {
                                switch (i) {
                                  case 0:
                                    return json::decodeText(fr, m.name);
                                  case 1:
                                    return json::decodeText(fr, m.path);
                                  case 2:
                                    return json::decodeText(fr, m.type);
                                  default:
                                    return json::decodeTextList(fr, m.allowedOrigins);
                                }
                              });
  });
  if (!ok) return Status::error(file + " is not valid JSON of a host manifest");
  return m;
}

// The managed policies on native messaging of one browser, merged over its
// policy files in name order (a later file's value wins, as for the
// browser when files disagree).
struct NativeMessagingPolicy {
  std::optional<std::vector<std::string>> allowlist, blocklist;
  std::string allowlistFile, blocklistFile;
  std::optional<bool> userLevelHosts;
  std::string userLevelHostsFile;
  std::vector<std::string> unreadable;  // files the browser would ignore
};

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
      p.allowlistFile = f + (allow ? " (NativeMessagingAllowlist)" : " (NativeMessagingWhitelist)");
    }
    if (block || oldBlock) {
      p.blocklist = block ? block : oldBlock;
      p.blocklistFile = f + (block ? " (NativeMessagingBlocklist)" : " (NativeMessagingBlacklist)");
    }
    if (userLevel) {
      p.userLevelHosts = userLevel;
      p.userLevelHostsFile = f;
    }
  }
  return p;
}

bool listed(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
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
    bool anyUsable = false;
    std::vector<std::string> usableIn;
    for (const BrowserPlaces& b : kLinuxBrowsers) {
      const bool userOk = checkRegistration(b, true);
      const bool systemOk = checkRegistration(b, false);
      if (checkPolicy(b, userOk, systemOk)) {
        anyUsable = true;
        usableIn.push_back(b.name);
      }
    }
    if (anyUsable) {
      add("registered", Verdict::kPass, "registered and allowed for " + joined(usableIn));
    } else {
      add("registered", Verdict::kFail,
          "no browser has a usable registration of this installation (scripts/install.sh or "
          "tarvix-register registers it)");
    }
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

  void checkHostStarts() {
    if (origins_.empty()) {
      add("host.starts", Verdict::kSkip, "no installation to start");
      return;
    }
    Command status;
    status.op = "status";
    StatusOr<Exchange> ex =
        exchangeOne(host_, origins_.front(), buildRequest(status, randomRequestId()), 16000);
    Reply reply;
    if (!ex.ok()) {
      add("host.starts", Verdict::kFail, ex.status().message());
    } else if (ex->reply.empty()) {
      add("host.starts", Verdict::kFail,
          "tarvix-host gave no reply (exit status " + std::to_string(ex->exitStatus) + ")");
    } else if (Status s = decodeReply(ex->reply, reply); !s.ok() || !reply.OK) {
      add("host.starts", Verdict::kFail, "tarvix-host answered status with " + ex->reply);
    } else {
      add("host.starts", Verdict::kPass, "answers status as " + origins_.front());
    }
  }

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
    std::vector<std::string> faults;
    if (m->name != kHostName) faults.push_back("its name is \"" + m->name + "\"");
    if (m->type != "stdio") faults.push_back("its type is \"" + m->type + "\", not \"stdio\"");
    if (m->path.empty() || m->path[0] != '/') {
      faults.push_back("its path \"" + m->path + "\" is not absolute");
    } else {
      const std::optional<std::string> target = realPath(m->path);
      if (!target || !runnable(*target)) {
        faults.push_back("its path " + m->path + " is missing or cannot be run");
      } else if (!host_.empty() && *target != host_) {
        faults.push_back("its path " + m->path + " is not this installation's " + host_);
      }
    }
    if (!origins_.empty()) {
      const std::set<std::string> want(origins_.begin(), origins_.end());
      const std::set<std::string> got(m->allowedOrigins.begin(), m->allowedOrigins.end());
      if (want != got) {
        faults.push_back("its allowed_origins [" + joined(m->allowedOrigins) +
                         "] differ from native-host.json's [" + joined(origins_) + "]");
      }
    }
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
    const std::string id = std::string("policy.") + b.id;
    const std::string dir = systemPlace(b.policyDir);
    const NativeMessagingPolicy p = readPolicies(dir);
    std::vector<std::string> notes;
    for (const std::string& u : p.unreadable) notes.push_back(u + " is ignored by the browser");
    const bool blocked = p.blocklist &&
                         (listed(p.blocklist, "*") || listed(p.blocklist, kHostName)) &&
                         !listed(p.allowlist, kHostName);
    const bool userHostsOff = p.userLevelHosts.has_value() && !*p.userLevelHosts;
    const std::string name = b.name;
    if (!user && !system) {
      std::string text = name + ": not registered, so its policies do not apply";
      if (blocked) text += " (they would block com.tarvix.host: " + p.blocklistFile + ")";
      add(id, Verdict::kSkip, text);
      return false;
    }
    if (blocked) {
      add(id, Verdict::kFail,
          name + " blocks com.tarvix.host: " + p.blocklistFile + " lists " +
              (listed(p.blocklist, kHostName) ? "it" : "\"*\"") + " and no allowlist names it");
      return false;
    }
    if (userHostsOff && !system) {
      add(id, Verdict::kFail,
          name + " ignores per-user registrations (NativeMessagingUserLevelHosts is false in " +
              p.userLevelHostsFile + "), and com.tarvix.host is registered only per user");
      return false;
    }
    if (userHostsOff) {
      notes.push_back(
          "per-user registrations are ignored (NativeMessagingUserLevelHosts false in " +
          p.userLevelHostsFile + "); the system-wide one is used");
    }
    std::string text = name + " allows com.tarvix.host";
    if (p.allowlist && listed(p.allowlist, kHostName)) text += " (" + p.allowlistFile + ")";
    if (!p.blocklist && !p.userLevelHosts && p.unreadable.empty()) {
      text += " (no native-messaging policy in " + dir + ")";
    }
    if (!notes.empty()) text += "; " + joined(notes, "; ");
    add(id, p.unreadable.empty() ? Verdict::kPass : Verdict::kWarn, text);
    return true;
  }

  void checkIdentity() {
    std::unique_ptr<platform::IdentityStore> store = platform::makeIdentityStore();
    StatusOr<std::unique_ptr<platform::RegistryKey>> key =
        store->openKey(kDeviceKey, platform::kKeyRead64);
    const std::string fix = " (tarvix-host --initialize-device-id, run once as root, makes it)";
    if (!key.ok()) {
      if (key.status().code() == platform::kNotFound) {
        add("identity", Verdict::kFail, "no installation identity" + fix);
      } else {
        add("identity", Verdict::kFail,
            "the installation identity cannot be read: " + key.status().message());
      }
      return;
    }
    StatusOr<std::string> id = registryDeviceID(**key);
    if (!id.ok()) {
      if (id.status().code() == platform::kNotFound) {
        add("identity", Verdict::kFail, "no installation identity" + fix);
      } else {
        add("identity", Verdict::kFail,
            id.status().message() + " (it is never repaired: remove it, then make a new one)");
      }
      return;
    }
    add("identity", Verdict::kPass, "installation identity " + *id);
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
    std::shared_ptr<platform::ProxyServices> services =
        platform::makePosixProxyServices(std::move(options));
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

int usageError(const std::string& text) {
  std::fprintf(stderr, "tarvix-client check: %s\nusage: %s", text.c_str(),
               "tarvix-client check [--json] [--host PATH] [--root DIR] (--help for more)\n");
  return kExitUsage;
}

}  // namespace

int runCheckCommand(const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back("tarvix-client check");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  enum { kJson = 1000, kHost, kRoot };
  static const option kLong[] = {
      {"json", no_argument, nullptr, kJson},
      {"host", required_argument, nullptr, kHost},
      {"root", required_argument, nullptr, kRoot},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  CheckOptions o;
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), ":h", kLong, nullptr)) !=
         -1) {
    switch (c) {
      case kJson:
        o.json = true;
        break;
      case kHost:
        o.hostPath = optarg;
        break;
      case kRoot:
        o.root = optarg;
        if (o.root.empty() || o.root[0] != '/') return usageError("--root needs an absolute path");
        while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
        if (o.root == "/") o.root.clear();
        break;
      case 'h':
        std::fputs(kCheckUsage, stdout);
        return kExitOk;
      case ':':
        return usageError(std::string(argv[static_cast<size_t>(optind - 1)]) + " needs a value");
      default:
        return usageError(std::string("unknown option ") + argv[static_cast<size_t>(optind - 1)]);
    }
  }
  if (optind < static_cast<int>(argv.size() - 1)) {
    return usageError(std::string("unexpected argument \"") + argv[static_cast<size_t>(optind)] +
                      "\"");
  }

  const bool json = o.json;
  Doctor doctor(std::move(o));
  std::string toolError;
  if (!doctor.run(toolError)) {
    if (json) {
      std::string out;
      json::Writer w(out);
      w.beginObject();
      w.name("ok");
      w.boolean(false);
      w.name("error");
      w.string(toolError);
      w.endObject();
      std::printf("%s\n", out.c_str());
    }
    std::fprintf(stderr, "tarvix-client check: %s\n", toolError.c_str());
    return kExitTrouble;
  }
  bool failed = false;
  for (const Check& ch : doctor.checks()) failed = failed || ch.verdict == Verdict::kFail;
  if (json) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.name("ok");
    w.boolean(!failed);
    w.name("checks");
    w.beginArray();
    for (const Check& ch : doctor.checks()) {
      w.beginObject();
      w.name("id");
      w.string(ch.id);
      w.name("verdict");
      w.string(verdictName(ch.verdict));
      w.name("text");
      w.string(ch.text);
      w.endObject();
    }
    w.endArray();
    w.endObject();
    std::printf("%s\n", out.c_str());
  } else {
    for (const Check& ch : doctor.checks()) {
      std::printf("%-4s  %-28s %s\n", verdictName(ch.verdict), ch.id.c_str(), ch.text.c_str());
    }
    std::printf("%s\n", failed ? "check: a check failed" : "check: no check failed");
  }
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tarvix::client
