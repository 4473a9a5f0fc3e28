// The parts of tarvix-client route that do not depend on the platform: the
// command line, and the explanation of the settings' static branch and of
// the route that results. Each platform's route_command file runs the
// host's route resolution with its own proxy services and prints what they
// saw with these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "rules/route_policy.h"
#include "rules/url.h"

namespace tarvix::client {

struct RouteOptions {
  std::string origin;
  std::string mode;  // "pac" with --pac, else "system" unless --route says
  std::string proxyUrl;
  std::string pacUrl;
  bool allowDirect = false;
  long long timeoutMs = 10000;
  std::string hostPath;
};

// Prints the error and the short usage to stderr; returns kExitUsage.
int routeUsageError(const std::string& text);

// Parses the arguments after "route"; nullopt after --help (printed with
// `usage`); an error names the argument.
StatusOr<std::optional<RouteOptions>> parseRouteOptions(const std::vector<std::string>& args,
                                                        const char* usage);

// `s` in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view s);
// `s`, or "(none)" when it is empty.
std::string orNone(const std::string& s);

// What a PAC failure code means, or null for any other code.
const char* pacCodeMeaning(int code);

// Prints the origin, the URL a PAC script is asked for and the policy.
void printRouteHeader(const RouteOptions& o, const rules::Url& target);

// The settings of mode "system" as route resolution reads them.
struct SystemSettings {
  bool autoDetect = false;
  std::string pac;
  std::string proxy;
  std::string bypass;
};

// The rules of a bypass list as route resolution reads them: lower-cased,
// split at ";", "," and spaces, empty ones dropped.
std::vector<std::string> bypassRules(const std::string& list);

// Explains the static branch of mode "system": the bypass rules against the
// host, then the proxy list. The route itself comes from resolveRoute.
void explainStatic(const SystemSettings& c, const rules::Url& target);

// Prints the route line and, for a failure, calls `afterFailure` (may be
// empty) before the note on the host's reply. Returns the exit status.
int printRouteOutcome(const rules::Route& result, const std::function<void()>& afterFailure);

}  // namespace tarvix::client
