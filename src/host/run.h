// The program's entry: mode selection, caller authorization and the host.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "host/services.h"
#include "platform/identity_store.h"
#include "platform/process.h"
#include "platform/random.h"

namespace tarvix {

inline constexpr std::string_view kInitializeSwitch = "--initialize-device-id";
inline constexpr std::string_view kCallerMissing = "native messaging caller is missing";
inline constexpr std::string_view kCallerUnauthorized = "native messaging caller is unauthorized";
inline constexpr std::string_view kPolicyTooLarge = "host policy too large";
inline constexpr std::string_view kManifestName = "native-host.json";
inline constexpr size_t kManifestLimit = 65536;

// Chooses the mode from the command line: installer mode with exactly the
// one argument "--initialize-device-id", otherwise host mode for the caller
// origin in the first argument. Returns the mode's result.
Status run(platform::Process& process, const HostResources& services,
           platform::RandomSource& random);

// True when the caller origin is well-formed and listed in the manifest
// "native-host.json" of `directory`. Every failure gives false.
bool authorizeCaller(const platform::Process& process, const std::string& directory,
                     std::string_view caller);

// The origin without one trailing "/".
std::string_view appOrigin(std::string_view origin);

// True for "chrome-extension://" followed by exactly 32 letters a to p and
// at most one "/".
bool isCallerOrigin(std::string_view origin);

// Reads at most 65536 bytes of a file; fails with "host policy too large"
// when it holds more.
StatusOr<std::string> readLimited(const platform::Process& process, const std::string& directory,
                                  std::string_view name);

}  // namespace tarvix
