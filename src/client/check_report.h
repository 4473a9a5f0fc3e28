// What tarvix-client check shares between its platforms: the verdicts and
// their output (lines for people, one JSON document for a fleet tool), the
// command line, the reading of a host manifest and its comparison with the
// installation, and the judgement of a browser's native-messaging policies
// once a platform has read them from its own places.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvix::client {

inline constexpr std::string_view kCheckHostName = "com.tarvix.host";

enum class Verdict { kPass, kWarn, kFail, kSkip };

const char* verdictName(Verdict v);

struct Check {
  std::string id;
  Verdict verdict;
  std::string text;
};

struct CheckOptions {
  bool json = false;
  std::string hostPath;
  std::string root;  // only where the places are folders
};

// Parses the words after "check" into `o`. Returns -1 to go on, else the
// exit status to end with (after --help, or a usage error already printed).
int parseCheckArguments(const std::vector<std::string>& args, CheckOptions& o);

// Prints the checks, one line each or one JSON document, and returns the
// exit status: kExitFailed when one failed, kExitOk otherwise.
int reportChecks(bool json, const std::vector<Check>& checks);
// Prints why the tool itself could not go on and returns kExitTrouble.
int reportToolError(bool json, const std::string& error);

std::string joined(const std::vector<std::string>& items, const char* sep = ", ");

// A registration or manifest: the members the browsers read.
struct HostManifest {
  std::string name, path, type;
  std::vector<std::string> allowedOrigins;
};

StatusOr<HostManifest> readManifest(const std::string& file);

// What is wrong with a registration's manifest against the installation's
// allowed origins (empty when there is no installation to compare with):
// its name, its type, then `pathFaults` (found by the platform), then its
// allowed origins.
std::vector<std::string> registrationFaults(const HostManifest& m,
                                            const std::vector<std::string>& origins,
                                            std::vector<std::string> pathFaults);

// The managed policies on native messaging of one browser, merged over the
// places the browser reads them from; each *Source names where the value
// that counts came from.
struct NativeMessagingPolicy {
  std::optional<std::vector<std::string>> allowlist, blocklist;
  std::string allowlistSource, blocklistSource;
  std::optional<bool> userLevelHosts;
  std::string userLevelHostsSource;
  std::vector<std::string> unreadable;  // places the browser would ignore
};

bool listed(const std::optional<std::vector<std::string>>& list, std::string_view item);

// Adds the policy.<browserId> check for a browser registered per user
// (`user`) and system-wide (`system`) with sound registrations; `place`
// names where its policies are read. Returns whether the browser can start
// the host through one of its registrations.
bool judgePolicy(const char* browserId, const std::string& browserName,
                 const NativeMessagingPolicy& p, bool user, bool system, const std::string& place,
                 std::vector<Check>& out);

// host.starts: `host` (empty when the install check failed) starts as the
// first of `origins` and answers status.
void checkHostAnswers(const std::string& host, const std::vector<std::string>& origins,
                      std::vector<Check>& out);

// identity: the installation identity in the platform's identity store;
// `fix` follows the text when there is none.
void checkInstallationIdentity(const std::string& fix, std::vector<Check>& out);

// registered: the browsers through which the host can be started (empty:
// none, a failure whose text ends with `howToRegister`).
void addRegistered(const std::vector<std::string>& usableIn, const std::string& howToRegister,
                   std::vector<Check>& out);

}  // namespace tarvix::client
