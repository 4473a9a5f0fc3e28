// tarvix-client check: an installation doctor. It checks this installation
// (the tarvix-host beside the client, its native-host.json, that it starts
// and answers), each browser's registration of it, per user and system-wide,
// against the installation, each browser's managed policies on native
// messaging, the installation identity, the PAC helper, and the trust store;
// one line per check, or one JSON document for a fleet tool.
#pragma once

#include <string>
#include <vector>

namespace tarvix::client {

#if defined(_WIN32)
inline constexpr const char* kCheckUsage =
    "usage: tarvix-client check [--json] [--host PATH]\n"
    "\n"
    "Checks this installation and prints one line per check with its verdict\n"
    "(pass, fail, warn, or skip when it does not apply):\n"
    "  install              tarvix-host.exe and its native-host.json (allowed_origins)\n"
    "  host.starts          tarvix-host starts as the first allowed caller and answers status\n"
    "  registration.B.S     the browser B's registration per user (HKCU) or system-wide (HKLM,\n"
    "                       64-bit and 32-bit views): the default value of\n"
    "                       Software\\...\\NativeMessagingHosts\\com.tarvix.host names a\n"
    "                       manifest that names this tarvix-host.exe, with the same allowed\n"
    "                       origins as native-host.json\n"
    "  policy.B             B's policies (HKLM, then HKCU, Software\\Policies\\...):\n"
    "                       NativeMessagingBlocklist/Allowlist (and the older\n"
    "                       Blacklist/Whitelist), NativeMessagingUserLevelHosts\n"
    "  registered           the host is registered, and allowed, for at least one browser\n"
    "  identity             the installation identity (HKLM\\SOFTWARE\\Tarvix) is present and\n"
    "                       valid\n"
    "  pac-helper           skipped: tarvix-host evaluates PAC scripts through WinHTTP\n"
    "  trust-store          the Root certificate store holds certificates\n"
    "B is chromium, chrome or edge; S is user or system.\n"
    "--host PATH checks the installation of that tarvix-host.exe (default: beside this\n"
    "program).\n"
    "--json prints {\"ok\": BOOL, \"checks\": [{\"id\": ID, \"verdict\": VERDICT,\n"
    "\"text\": TEXT}, ...]} instead.\n"
    "Exit status: 0 every check passed (or warned), 1 a check failed, 2 usage error,\n"
    "3 the tool itself failed.\n";
#else
inline constexpr const char* kCheckUsage =
    "usage: tarvix-client check [--json] [--host PATH] [--root DIR]\n"
    "\n"
    "Checks this installation and prints one line per check with its verdict\n"
    "(pass, fail, warn, or skip when it does not apply):\n"
    "  install              tarvix-host and its native-host.json (allowed_origins)\n"
    "  host.starts          tarvix-host starts as the first allowed caller and answers status\n"
    "  registration.B.S     the browser B's registration (com.tarvix.host.json) per user or\n"
    "                       system-wide: names this tarvix-host, which can run, with the\n"
    "                       same allowed origins as native-host.json\n"
    "  policy.B             B's managed policies: NativeMessagingBlocklist/Allowlist (and the\n"
    "                       older Blacklist/Whitelist), NativeMessagingUserLevelHosts\n"
    "  registered           the host is registered, and allowed, for at least one browser\n"
    "  identity             the installation identity is present and valid\n"
    "  pac-helper           tarvix-pac starts and evaluates a script served on loopback\n"
    "  trust-store          the trust store (SSL_CERT_FILE, SSL_CERT_DIR) holds certificates\n"
    "B is chromium, chrome or edge; S is user or system.\n"
    "--host PATH checks the installation of that tarvix-host (default: beside this\n"
    "program). --root DIR looks for the system-wide registrations and policies under\n"
    "DIR (for tests, or a mounted system image); per-user places follow\n"
    "XDG_CONFIG_HOME or HOME, the identity TARVIX_MACHINE_REGISTRY, as for the host.\n"
    "--json prints {\"ok\": BOOL, \"checks\": [{\"id\": ID, \"verdict\": VERDICT,\n"
    "\"text\": TEXT}, ...]} instead.\n"
    "Exit status: 0 every check passed (or warned), 1 a check failed, 2 usage error,\n"
    "3 the tool itself failed.\n";
#endif

// Runs the command; `args` are the arguments after "check". Returns the
// exit status.
int runCheckCommand(const std::vector<std::string>& args);

}  // namespace tarvix::client
