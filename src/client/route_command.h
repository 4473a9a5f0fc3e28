// tarvix-client route: what the host would do to reach an origin. It runs
// the host's own route resolution with the platform's proxy services (the
// PAC helper beside the host, the user's settings as the host reads them),
// asking them to keep what they saw, and explains the outcome: where a PAC
// script came from and what it called, which settings were read from where,
// which bypass rule decided, and the route or the reason there is none.
#pragma once

#include <string>
#include <vector>

namespace tarvix::client {

inline constexpr const char* kRouteUsage =
    "usage: tarvix-client route ORIGIN [--pac URL | --route system|direct|fixed|pac]\n"
    "                           [--proxy URL] [--allow-direct] [--timeout MS] [--host PATH]\n"
    "\n"
    "Resolves the route the host would take to ORIGIN (an https:// origin) and\n"
    "explains it. --pac URL evaluates that PAC script (mode pac) through the\n"
    "tarvix-pac beside the host and prints the script's source, size and SHA-256,\n"
    "its alert texts, the dnsResolve and myIpAddress answers it got, its answer\n"
    "and the proxy chosen, or the failure's code and the helper's message.\n"
    "Without --pac the mode is system: the user's proxy settings as the host\n"
    "reads them (GNOME settings or the environment), the bypass rules after\n"
    "translation, the rule that matched and the route. --host PATH names the\n"
    "installation's tarvix-host (default: beside this program). --timeout is the\n"
    "probe's budget the resolution runs under (default 10000 ms).\n"
    "Exit status: 0 a route results, 1 no route (or the policy is refused),\n"
    "2 usage error, 3 the tool failed.\n";

// Runs the command; `args` are the arguments after "route". Returns the
// exit status.
int runRouteCommand(const std::vector<std::string>& args);

}  // namespace tarvix::client
