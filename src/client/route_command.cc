#include "client/route_command.h"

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

#include "base/mutex.h"
#include "base/request_context.h"
#include "client/host_exchange.h"
#include "client/options.h"
#include "client/route_report.h"
#include "platform/posix/linux_proxy_config.h"
#include "platform/posix/proxy_resolver_posix.h"
#include "route/pac.h"
#include "route/resolve_route.h"
#include "rules/proxy_list.h"
#include "rules/route_policy.h"
#include "rules/target.h"
#include "unicode/unicode.h"

namespace tarvix::client {
namespace {

namespace pac = platform::pac;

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
  const char* meaning = pacCodeMeaning(e.result.code);
  std::printf("  failed:     %d%s%s%s\n", e.result.code, meaning ? " (" : "",
              meaning ? meaning : "", meaning ? ")" : "");
  std::printf("  helper:     %s\n", e.result.message.c_str());
  if (d.syntaxError) {
    std::printf(
        "  the script engine refused the script's syntax: tarvix-pac runs scripts as ECMAScript "
        "5.1 (Duktape), which has no let, const, arrow functions, classes or template strings\n");
  }
}

void printSettings(const platform::ProxyDiagnostics& d) REQUIRES(d.mu) {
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

}  // namespace

int runRouteCommand(const std::vector<std::string>& args) {
  StatusOr<std::optional<RouteOptions>> parsed = parseRouteOptions(args, kRouteUsage);
  if (!parsed.ok()) return routeUsageError(parsed.status().message());
  if (!parsed->has_value()) return kExitOk;
  const RouteOptions& o = **parsed;

  StatusOr<rules::Url> target = rules::parseTarget(o.origin);
  if (!target.ok()) {
    return routeUsageError("origin \"" + o.origin + "\": " + target.status().message());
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

  printRouteHeader(o, *target);
  if (o.mode == "pac" || o.mode == "system") std::printf("PAC helper:   %s\n", helper.c_str());

  const rules::RoutePolicy policy{o.mode, o.proxyUrl, o.pacUrl, o.allowDirect};
  if (Status s = rules::validateRoute(policy); !s.ok()) {
    std::printf("route:        none: the host refuses this policy: %s\n", s.message().c_str());
    return kExitFailed;
  }

  auto diagnostics = std::make_shared<platform::ProxyDiagnostics>();
  platform::PosixProxyOptions options;
  options.helperPath = helper;
  options.diagnostics = diagnostics;
  route::RouteResources services{platform::makePosixProxyResolver(std::move(options)),
                                 std::make_shared<route::PacSlots>(route::kPacSlotCount)};
  const RequestContext ctx =
      RequestContext::background().withTimeout(std::chrono::milliseconds(o.timeoutMs));
  const rules::Route result = route::resolveRoute(ctx, services, policy, *target);
  // An evaluation the budget gave up on still ends on its own; wait for it
  // (within the helper's own bound) so that nothing runs past this program.
  const bool settled = services.pacSlots->waitAvailable(
      route::kPacSlotCount, std::chrono::steady_clock::now() + std::chrono::seconds(20));

  MutexLock lock(diagnostics->mu);
  if (o.mode == "system") {
    if (diagnostics->configRead) {
      printSettings(*diagnostics);
      const platform::LinuxProxyConfig c = diagnostics->config;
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
      if ((c.pac.empty() && !c.autoDetect) || detectionFoundNothing) {
        explainStatic(SystemSettings{c.autoDetect, c.pac, c.proxy, c.bypass}, *target);
      }
    } else {
      std::printf("settings:     could not be read\n");
    }
  } else {
    for (const pac::DiagnosticReply& e : diagnostics->evaluations) printEvaluation(e);
  }
  if (!settled) std::printf("(a PAC evaluation was still running when the tool ended)\n");

  const bool noEvaluation = diagnostics->evaluations.empty();
  return printRouteOutcome(result, [&] {
    if (pacCodeMeaning(result.status().code()) != nullptr && noEvaluation) {
      // No answer came from the helper: the message is the host side's.
      std::printf("  no answer from the PAC helper (%s): %s\n", helper.c_str(),
                  result.status().message().c_str());
    }
  });
}

}  // namespace tarvix::client
