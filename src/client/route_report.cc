#include "client/route_report.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "client/options.h"
#include "platform/proxy_resolver.h"
#include "route/resolve_route.h"
#include "rules/proxy_list.h"
#include "unicode/unicode.h"

namespace tarvix::client {

int routeUsageError(const std::string& text) {
  std::fprintf(stderr, "tarvix-client route: %s\n%s", text.c_str(),
               "usage: tarvix-client route ORIGIN [OPTION]... (--help for more)\n");
  return kExitUsage;
}

StatusOr<std::optional<RouteOptions>> parseRouteOptions(const std::vector<std::string>& args,
                                                        const char* usage) {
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
  optind = 0;  // a fresh scan (GNU getopt; MinGW's resets on 0 too)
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
        std::fputs(usage, stdout);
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

const char* pacCodeMeaning(int code) {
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

namespace {

constexpr std::string_view kDirectRefused = "direct probing is disabled";

// The route's failure in words.
std::string failureText(const Status& s) {
  if (s.message() == kDirectRefused) {
    return "resolves to a direct connection, which this policy does not allow "
           "(\"direct probing is disabled\"; --allow-direct allows it)";
  }
  if (const char* meaning = pacCodeMeaning(s.code())) {
    return "PAC evaluation failed with " + std::to_string(s.code()) + " (" + meaning + ")";
  }
  if (s.code() != 0) return "error " + std::to_string(s.code()) + ": " + s.message();
  return s.message();
}

}  // namespace

void printRouteHeader(const RouteOptions& o, const rules::Url& target) {
  std::printf("origin:       %s (a PAC script is asked for %s, host %s)\n", o.origin.c_str(),
              route::evaluationUrl(target).c_str(), quoted(target.host).c_str());
  std::string policy = "mode " + o.mode;
  if (o.mode == "fixed") policy += ", proxy " + quoted(o.proxyUrl);
  if (o.mode == "pac") policy += ", PAC URL " + quoted(o.pacUrl);
  policy += o.allowDirect ? ", direct connections allowed" : ", direct connections not allowed";
  std::printf("policy:       %s\n", policy.c_str());
}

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

void explainStatic(const SystemSettings& c, const rules::Url& target) {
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

int printRouteOutcome(const rules::Route& result, const std::function<void()>& afterFailure) {
  if (result.ok() && result.proxy() != nullptr) {
    std::printf("route:        proxy %s\n", result.proxy()->text.c_str());
    return kExitOk;
  }
  if (result.ok()) {
    std::printf("route:        DIRECT (a direct connection)\n");
    return kExitOk;
  }
  std::printf("route:        none: %s\n", failureText(result.status()).c_str());
  if (afterFailure) afterFailure();
  std::printf(
      "              (the host answers a probe on this route with "
      "native_route_unavailable)\n");
  return kExitFailed;
}

}  // namespace tarvix::client
