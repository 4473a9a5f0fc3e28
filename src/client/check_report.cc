#include "client/check_report.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "client/check_command.h"
#include "client/host_exchange.h"
#include "client/options.h"
#include "client/render.h"
#include "identity/device_id.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/identity_store.h"

namespace tarvix::client {
namespace {

constexpr size_t kJsonFileLimit = 1 << 20;

int usageError(const std::string& text) {
  std::fprintf(stderr, "tarvix-client check: %s\nusage: %s", text.c_str(),
               "tarvix-client check [--json] [--host PATH] [--root DIR] (--help for more)\n");
  return kExitUsage;
}

}  // namespace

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

int parseCheckArguments(const std::vector<std::string>& args, CheckOptions& o) {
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
#if defined(_WIN32)
        return usageError("--root does not apply on Windows, where the places are registry keys");
#else
        o.root = optarg;
        if (o.root.empty() || o.root[0] != '/') return usageError("--root needs an absolute path");
        while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
        if (o.root == "/") o.root.clear();
        break;
#endif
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
  return -1;
}

int reportToolError(bool json, const std::string& error) {
  if (json) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.name("ok");
    w.boolean(false);
    w.name("error");
    w.string(error);
    w.endObject();
    std::printf("%s\n", out.c_str());
  }
  std::fprintf(stderr, "tarvix-client check: %s\n", error.c_str());
  return kExitTrouble;
}

int reportChecks(bool json, const std::vector<Check>& checks) {
  bool failed = false;
  for (const Check& ch : checks) failed = failed || ch.verdict == Verdict::kFail;
  if (json) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.name("ok");
    w.boolean(!failed);
    w.name("checks");
    w.beginArray();
    for (const Check& ch : checks) {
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
    for (const Check& ch : checks) {
      std::printf("%-4s  %-28s %s\n", verdictName(ch.verdict), ch.id.c_str(), ch.text.c_str());
    }
    std::printf("%s\n", failed ? "check: a check failed" : "check: no check failed");
  }
  return failed ? kExitFailed : kExitOk;
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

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

std::vector<std::string> registrationFaults(const HostManifest& m,
                                            const std::vector<std::string>& origins,
                                            std::vector<std::string> pathFaults) {
  std::vector<std::string> faults;
  if (m.name != kCheckHostName) faults.push_back("its name is \"" + m.name + "\"");
  if (m.type != "stdio") faults.push_back("its type is \"" + m.type + "\", not \"stdio\"");
  for (std::string& f : pathFaults) faults.push_back(std::move(f));
  if (!origins.empty()) {
    const std::set<std::string> want(origins.begin(), origins.end());
    const std::set<std::string> got(m.allowedOrigins.begin(), m.allowedOrigins.end());
    if (want != got) {
      faults.push_back("its allowed_origins [" + joined(m.allowedOrigins) +
                       "] differ from native-host.json's [" + joined(origins) + "]");
    }
  }
  return faults;
}

bool listed(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

bool judgePolicy(const char* browserId, const std::string& browserName,
                 const NativeMessagingPolicy& p, bool user, bool system, const std::string& place,
                 std::vector<Check>& out) {
  const std::string id = std::string("policy.") + browserId;
  auto add = [&](Verdict v, std::string text) { out.push_back({id, v, std::move(text)}); };
  std::vector<std::string> notes;
  for (const std::string& u : p.unreadable) notes.push_back(u + " is ignored by the browser");
  const bool blocked = p.blocklist &&
                       (listed(p.blocklist, "*") || listed(p.blocklist, kCheckHostName)) &&
                       !listed(p.allowlist, kCheckHostName);
  const bool userHostsOff = p.userLevelHosts.has_value() && !*p.userLevelHosts;
  const std::string& name = browserName;
  if (!user && !system) {
    std::string text = name + ": not registered, so its policies do not apply";
    if (blocked) text += " (they would block com.tarvix.host: " + p.blocklistSource + ")";
    add(Verdict::kSkip, text);
    return false;
  }
  if (blocked) {
    add(Verdict::kFail, name + " blocks com.tarvix.host: " + p.blocklistSource + " lists " +
                            (listed(p.blocklist, kCheckHostName) ? "it" : "\"*\"") +
                            " and no allowlist names it");
    return false;
  }
  if (userHostsOff && !system) {
    add(Verdict::kFail,
        name + " ignores per-user registrations (NativeMessagingUserLevelHosts is false in " +
            p.userLevelHostsSource + "), and com.tarvix.host is registered only per user");
    return false;
  }
  if (userHostsOff) {
    notes.push_back("per-user registrations are ignored (NativeMessagingUserLevelHosts false in " +
                    p.userLevelHostsSource + "); the system-wide one is used");
  }
  std::string text = name + " allows com.tarvix.host";
  if (p.allowlist && listed(p.allowlist, kCheckHostName)) text += " (" + p.allowlistSource + ")";
  if (!p.blocklist && !p.userLevelHosts && p.unreadable.empty()) {
    text += " (no native-messaging policy in " + place + ")";
  }
  if (!notes.empty()) text += "; " + joined(notes, "; ");
  add(p.unreadable.empty() ? Verdict::kPass : Verdict::kWarn, text);
  return true;
}

void checkHostAnswers(const std::string& host, const std::vector<std::string>& origins,
                      std::vector<Check>& out) {
  auto add = [&](Verdict v, std::string text) {
    out.push_back({"host.starts", v, std::move(text)});
  };
  if (host.empty() || origins.empty()) {
    add(Verdict::kSkip, "no installation to start");
    return;
  }
  Command status;
  status.op = "status";
  StatusOr<Exchange> ex =
      exchangeOne(host, origins.front(), buildRequest(status, randomRequestId()), 16000);
  Reply reply;
  if (!ex.ok()) {
    add(Verdict::kFail, ex.status().message());
  } else if (ex->reply.empty()) {
    add(Verdict::kFail,
        "tarvix-host gave no reply (exit status " + std::to_string(ex->exitStatus) + ")");
  } else if (Status s = decodeReply(ex->reply, reply); !s.ok() || !reply.OK) {
    add(Verdict::kFail, "tarvix-host answered status with " + ex->reply);
  } else {
    add(Verdict::kPass, "answers status as " + origins.front());
  }
}

void checkInstallationIdentity(const std::string& fix, std::vector<Check>& out) {
  auto add = [&](Verdict v, std::string text) { out.push_back({"identity", v, std::move(text)}); };
  std::unique_ptr<platform::IdentityStore> store = platform::makeIdentityStore();
  StatusOr<std::unique_ptr<platform::RegistryKey>> key =
      store->openKey(kDeviceKey, platform::kKeyRead64);
  if (!key.ok()) {
    if (key.status().code() == platform::kNotFound) {
      add(Verdict::kFail, "no installation identity" + fix);
    } else {
      add(Verdict::kFail, "the installation identity cannot be read: " + key.status().message());
    }
    return;
  }
  StatusOr<std::string> id = registryDeviceID(**key);
  if (!id.ok()) {
    if (id.status().code() == platform::kNotFound) {
      add(Verdict::kFail, "no installation identity" + fix);
    } else {
      add(Verdict::kFail,
          id.status().message() + " (it is never repaired: remove it, then make a new one)");
    }
    return;
  }
  add(Verdict::kPass, "installation identity " + *id);
}

void addRegistered(const std::vector<std::string>& usableIn, const std::string& howToRegister,
                   std::vector<Check>& out) {
  if (!usableIn.empty()) {
    out.push_back({"registered", Verdict::kPass, "registered and allowed for " + joined(usableIn)});
  } else {
    out.push_back(
        {"registered", Verdict::kFail,
         "no browser has a usable registration of this installation (" + howToRegister + ")"});
  }
}

}  // namespace tarvix::client
