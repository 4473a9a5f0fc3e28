#include "client/route_command.h"

#include <getopt.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/request_context.h"
#include "client/host_exchange.h"
#include "client/options.h"
#include "platform/posix/linux_proxy_config.h"
#include "platform/posix/proxy_services_posix.h"
#include "route/pac.h"
#include "route/resolve_route.h"
#include "rules/proxy_list.h"
#include "rules/route_policy.h"
#include "rules/target.h"
#include "unicode/unicode.h"

namespace tarvix::client {
namespace {

namespace pac = platform::pac;

struct RouteOptions {
  std::string origin;
  std::string mode;  // empty: "pac" with --pac, else "system"
  std::string proxyUrl;
  std::string pacUrl;
  bool allowDirect = false;
  long long timeoutMs = 10000;
  std::string hostPath;
};

int usageError(const std::string& text) {
  std::fprintf(stderr, "tarvix-client route: %s\n%s", text.c_str(),
               "usage: tarvix-client route ORIGIN [OPTION]... (--help for more)\n");
  return kExitUsage;
}

// Parses the arguments; nullopt after --help (printed); an error names the
// argument.
StatusOr<std::optional<RouteOptions>> parse(const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back("tarvix-client route");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  enum { kPac = 1000, kRoute, kProxy, kAllowDirect, kTimeout, kHost };
  static const option kLong[] = {
      {"pac", required_argument, nullptr, kPac},
      {"route", required_argument, nullptr, kRoute},
      {"proxy", required_argument, nullptr, kProxy},
      {"allow-direct", no_argument, nullptr, kAllowDirect},
      {"timeout", required_argument, nullptr, kTimeout},
      {"host", required_argument, nullptr, kHost},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  RouteOptions o;
  optind = 0;  // a fresh scan (GNU getopt)
  opterr = 0;
  int c;
  while ((c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), ":h", kLong, nullptr)) !=
         -1) {
    switch (c) {
      case kPac:
        o.pacUrl = optarg;
        break;
      case kRoute:
        o.mode = optarg;
        if (o.mode != "system" && o.mode != "direct" && o.mode != "fixed" && o.mode != "pac") {
          return Status::error("--route must be system, direct, fixed or pac, not \"" + o.mode +
                               "\"");
        }
        break;
      case kProxy:
        o.proxyUrl = optarg;
        break;
      case kAllowDirect:
        o.allowDirect = true;
        break;
      case kTimeout: {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || errno != 0 || v < 500 || v > 15000) {
          return Status::error(std::string("--timeout must be a number of milliseconds from 500 "
                                           "to 15000, not \"") +
                               optarg + "\"");
        }
        o.timeoutMs = v;
        break;
      }
      case kHost:
        o.hostPath = optarg;
        break;
      case 'h':
        std::fputs(kRouteUsage, stdout);
        return std::optional<RouteOptions>();
      case ':':
        return Status::error(std::string(argv[static_cast<size_t>(optind - 1)]) + " needs a value");
      default:
        return Status::error(std::string("unknown option ") +
                             argv[static_cast<size_t>(optind - 1)]);
    }
  }
  // getopt_long moves the operands behind the options in argv.
  std::vector<std::string> rest(argv.begin() + optind, argv.end() - 1);
  if (rest.empty()) return Status::error("an origin is needed (e.g. https://intranet.example)");
  if (rest.size() > 1) return Status::error("unexpected argument \"" + rest[1] + "\"");
  o.origin = rest[0];
  if (o.mode.empty()) o.mode = o.pacUrl.empty() ? "system" : "pac";
  if (!o.pacUrl.empty() && o.mode != "pac") {
    return Status::error("--pac goes with --route pac (mode " + o.mode + " does not use it)");
  }
  if (!o.proxyUrl.empty() && o.mode != "fixed") {
    return Status::error("--proxy goes with --route fixed (mode " + o.mode + " does not use it)");
  }
  if (o.mode == "pac" && o.pacUrl.empty()) return Status::error("--route pac needs --pac URL");
  if (o.mode == "direct") o.allowDirect = true;
  return std::optional<RouteOptions>(std::move(o));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string orNone(const std::string& s) { return s.empty() ? "(none)" : s; }

const char* codeMeaning(int code) {
  switch (code) {
    case platform::kBadProxyScript:
      return "the script failed or gave no usable answer";
    case platform::kScriptDownloadFailed:
      return "the script could not be downloaded";
    case platform::kAutodetectionFailed:
      return "automatic detection found no script";
    default:
      return nullptr;
  }
}

constexpr std::string_view kDirectRefused = "direct probing is disabled";

// The route's failure in words.
std::string failureText(const Status& s) {
  if (s.message() == kDirectRefused) {
    return "resolves to a direct connection, which this policy does not allow "
           "(\"direct probing is disabled\"; --allow-direct allows it)";
  }
  if (const char* meaning = codeMeaning(s.code())) {
    return "PAC evaluation failed with " + std::to_string(s.code()) + " (" + meaning + ")";
  }
  if (s.code() != 0) return "error " + std::to_string(s.code()) + ": " + s.message();
  return s.message();
}

void printEvaluation(const pac::DiagnosticReply& e) {
  const pac::Diagnostics& d = e.diagnostics;
  if (!d.scriptUrl.empty()) {
    std::printf("PAC script:   %s\n", d.scriptUrl.c_str());
  }
  if (d.fetched) {
    std::printf("  size:       %llu bytes\n", static_cast<unsigned long long>(d.scriptBytes));
    std::printf("  SHA-256:    %s\n", d.scriptSha256.c_str());
  } else if (!d.scriptUrl.empty()) {
    std::printf("  not downloaded\n");
  }
  for (const std::string& a : d.alerts) std::printf("  alert:      %s\n", quoted(a).c_str());
  for (const std::string& c : d.calls) std::printf("  called:     %s\n", c.c_str());
  if (d.dropped > 0) {
    std::printf("  (%llu more alerts and calls not kept)\n",
                static_cast<unsigned long long>(d.dropped));
  }
  if (e.result.ok) {
    std::printf("  answer:     %s\n", quoted(e.result.answer).c_str());
    return;
  }
  const char* meaning = codeMeaning(e.result.code);
  std::printf("  failed:     %d%s%s%s\n", e.result.code, meaning ? " (" : "",
              meaning ? meaning : "", meaning ? ")" : "");
  std::printf("  helper:     %s\n", e.result.message.c_str());
  if (d.syntaxError) {
    std::printf(
        "  the script engine refused the script's syntax: tarvix-pac runs scripts as ECMAScript "
        "5.1 (Duktape), which has no let, const, arrow functions, classes or template strings\n");
  }
}

// The rules of a bypass list as route resolution reads them: lower-cased,
// split at ";", "," and spaces, empty ones dropped.
std::vector<std::string> bypassRules(const std::string& list) {
  const std::string lower = unicode::toLowerUtf8(list);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == ';' || lower[i] == ',' || lower[i] == ' ') {
      if (i > start) out.push_back(lower.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void printSettings(const platform::ProxyDiagnostics& d) {
  if (d.fromDesktop) {
    const pac::DesktopReply& s = *d.desktop;
    std::printf("settings:     GNOME settings (org.gnome.system.proxy, XDG_CURRENT_DESKTOP=%s)\n",
                std::getenv("XDG_CURRENT_DESKTOP"));
    std::printf("  mode:             %s\n", quoted(s.mode).c_str());
    std::printf("  autoconfig-url:   %s\n", quoted(s.autoconfigUrl).c_str());
    std::printf("  https.host:       %s\n", quoted(s.httpsHost).c_str());
    std::printf("  https.port:       %lld\n", static_cast<long long>(s.httpsPort));
    std::string hosts;
    for (const std::string& h : s.ignoreHosts) hosts += (hosts.empty() ? "" : ", ") + quoted(h);
    std::printf("  ignore-hosts:     [%s]\n", hosts.c_str());
  } else {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string why;
    if (d.desktop.has_value()) {
      why = "the GNOME proxy settings schema is not installed";
    } else if (desktop == nullptr || *desktop == '\0') {
      why = "XDG_CURRENT_DESKTOP is not set";
    } else {
      why = std::string("XDG_CURRENT_DESKTOP=") + desktop + " is not a GNOME-family desktop";
    }
    std::printf("settings:     environment (%s)\n", why.c_str());
    bool any = false;
    for (const char* name : {"auto_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name)) {
        std::printf("  %-16s  %s\n", (std::string(name) + "=").c_str(), quoted(v).c_str());
        any = true;
      }
    }
    if (!any) std::printf("  (none of auto_proxy, https_proxy, all_proxy, no_proxy is set)\n");
  }
  const platform::LinuxProxyConfig& c = d.config;
  std::printf("read as:\n");
  std::printf("  automatic detection: %s\n", c.autoDetect ? "on" : "off");
  std::printf("  PAC URL:             %s\n", orNone(c.pac).c_str());
  std::printf("  proxy list:          %s\n", orNone(c.proxy).c_str());
  std::printf("  bypass list:         %s\n", orNone(c.bypass).c_str());
}

// Explains the static branch of mode "system": the bypass rules against
// the host, then the proxy list. The route itself comes from resolveRoute.
void explainStatic(const platform::LinuxProxyConfig& c, const rules::Url& target) {
  const std::string host = unicode::toLowerUtf8(target.host);
  const std::vector<std::string> rulesList = bypassRules(c.bypass);
  bool decided = false;
  if (!rulesList.empty()) std::printf("bypass rules against %s:\n", quoted(host).c_str());
  for (const std::string& rule : rulesList) {
    if (decided) {
      std::printf("  %-24s not reached\n", rule.c_str());
      continue;
    }
    StatusOr<bool> one = rules::bypasses(host, rule);
    if (!one.ok()) {
      std::printf("  %-24s unsupported rule: %s\n", rule.c_str(), one.status().message().c_str());
      decided = true;
    } else if (*one) {
      std::printf("  %-24s matches: the host is bypassed, a direct connection\n", rule.c_str());
      decided = true;
    } else {
      std::printf("  %-24s no match\n", rule.c_str());
    }
  }
  if (!decided && !rulesList.empty()) std::printf("  no rule matched\n");
  if (!decided) {
    if (c.proxy.empty()) {
      std::printf("proxy list:   empty, so a direct connection\n");
    } else {
      std::printf("proxy list:   %s\n", quoted(c.proxy).c_str());
    }
  }
}

}  // namespace

int runRouteCommand(const std::vector<std::string>& args) {
  StatusOr<std::optional<RouteOptions>> parsed = parse(args);
  if (!parsed.ok()) return usageError(parsed.status().message());
  if (!parsed->has_value()) return kExitOk;
  const RouteOptions& o = **parsed;

  StatusOr<rules::Url> target = rules::parseTarget(o.origin);
  if (!target.ok()) {
    return usageError("origin \"" + o.origin + "\": " + target.status().message());
  }
  std::string host = o.hostPath;
  if (host.empty()) {
    StatusOr<std::string> beside = hostBesideClient();
    if (!beside.ok()) {
      std::fprintf(stderr, "tarvix-client route: %s\n", beside.status().message().c_str());
      return kExitTrouble;
    }
    host = *beside;
  }
  char resolvedHost[PATH_MAX];
  if (::realpath(host.c_str(), resolvedHost) != nullptr) host = resolvedHost;
  const std::string helper = host.substr(0, host.rfind('/') + 1) + "tarvix-pac";

  std::printf("origin:       %s (a PAC script is asked for %s, host %s)\n", o.origin.c_str(),
              route::evaluationUrl(*target).c_str(), quoted(target->host).c_str());
  std::string policy = "mode " + o.mode;
  if (o.mode == "fixed") policy += ", proxy " + quoted(o.proxyUrl);
  if (o.mode == "pac") policy += ", PAC URL " + quoted(o.pacUrl);
  policy += o.allowDirect ? ", direct connections allowed" : ", direct connections not allowed";
  std::printf("policy:       %s\n", policy.c_str());
  if (o.mode == "pac" || o.mode == "system") std::printf("PAC helper:   %s\n", helper.c_str());

  if (Status s = rules::validateRoute(o.mode, o.proxyUrl, o.pacUrl, o.allowDirect); !s.ok()) {
    std::printf("route:        none: the host refuses this policy: %s\n", s.message().c_str());
    return kExitFailed;
  }

  auto diagnostics = std::make_shared<platform::ProxyDiagnostics>();
  platform::PosixProxyOptions options;
  options.helperPath = helper;
  options.diagnostics = diagnostics;
  route::RouteServices services{platform::makePosixProxyServices(std::move(options)),
                                std::make_shared<route::PacSlots>(route::kPacSlotCount)};
  const RequestContext ctx =
      RequestContext::background().withTimeout(std::chrono::milliseconds(o.timeoutMs));
  const route::RouteSettings settings{o.mode, o.proxyUrl, o.pacUrl, o.allowDirect};
  const rules::Route result = route::resolveRoute(ctx, services, settings, *target);
  // An evaluation the budget gave up on still ends on its own; wait for it
  // (within the helper's own bound) so that nothing runs past this program.
  const bool settled = services.pacSlots->waitAvailable(
      route::kPacSlotCount, std::chrono::steady_clock::now() + std::chrono::seconds(20));

  std::lock_guard<std::mutex> lock(diagnostics->mu);
  if (o.mode == "system") {
    if (diagnostics->configRead) {
      printSettings(*diagnostics);
      const platform::LinuxProxyConfig& c = diagnostics->config;
      if (!c.pac.empty()) {
        std::printf("decided by:   the PAC script of the settings (no fallback to the rest)\n");
      } else if (c.autoDetect) {
        std::printf("decided by:   automatic detection (http://wpad/wpad.dat)\n");
      }
      for (const pac::DiagnosticReply& e : diagnostics->evaluations) printEvaluation(e);
      const bool detectionFoundNothing =
          c.pac.empty() && c.autoDetect && !diagnostics->evaluations.empty() &&
          diagnostics->evaluations.back().result.code == platform::kAutodetectionFailed;
      if (detectionFoundNothing) {
        std::printf("automatic detection found no script: the static settings apply\n");
      }
      if ((c.pac.empty() && !c.autoDetect) || detectionFoundNothing) explainStatic(c, *target);
    } else {
      std::printf("settings:     could not be read\n");
    }
  } else {
    for (const pac::DiagnosticReply& e : diagnostics->evaluations) printEvaluation(e);
  }
  if (!settled) std::printf("(a PAC evaluation was still running when the tool ended)\n");

  if (result.ok() && result.proxy() != nullptr) {
    std::printf("route:        proxy %s\n", result.proxy()->text.c_str());
    return kExitOk;
  }
  if (result.ok()) {
    std::printf("route:        DIRECT (a direct connection)\n");
    return kExitOk;
  }
  std::printf("route:        none: %s\n", failureText(result.status()).c_str());
  if (codeMeaning(result.status().code()) != nullptr && diagnostics->evaluations.empty()) {
    // No answer came from the helper: the message is the host side's.
    std::printf("  no answer from the PAC helper (%s): %s\n", helper.c_str(),
                result.status().message().c_str());
  }
  std::printf(
      "              (the host answers a probe on this route with "
      "native_route_unavailable)\n");
  return kExitFailed;
}

}  // namespace tarvix::client
