#include "host/run.h"

#include <algorithm>

#include "host/handle.h"
#include "host/serve.h"
#include "host/trace.h"
#include "identity/device_id.h"
#include "json/reader.h"

namespace tarvix {

std::string_view appOrigin(std::string_view origin) {
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

bool isCallerOrigin(std::string_view origin) {
  static constexpr std::string_view kPrefix = "chrome-extension://";
  if (origin.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = origin.substr(kPrefix.size());
  if (rest.size() == 33 && rest.back() == '/') rest.remove_suffix(1);
  if (rest.size() != 32) return false;
  for (char c : rest) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

StatusOr<std::string> readLimited(const platform::Process& process, const std::string& directory,
                                  std::string_view name) {
  auto file = process.openFile(directory, name);
  if (!file.ok()) return file.status();
  // Grown as the file fills it, up to one byte over the limit: a manifest is
  // small, and a buffer of the limit's size would cost its pages at start.
  std::string data;
  data.resize(std::min<size_t>(4096, kManifestLimit + 1));
  size_t have = 0;
  Status readFailure;
  for (;;) {
    if (have == data.size()) {
      if (data.size() > kManifestLimit) break;
      data.resize(std::min<size_t>(data.size() * 2, kManifestLimit + 1));
    }
    auto got = (*file)->read(data.data() + have, data.size() - have);
    if (!got.ok()) {
      readFailure = got.status();
      break;
    }
    if (*got == 0) break;
    have += *got;
  }
  if (have > kManifestLimit) return Status::error(std::string(kPolicyTooLarge));
  if (!readFailure.ok()) return readFailure;
  data.resize(have);
  return data;
}

bool authorizeCaller(const platform::Process& process, const std::string& directory,
                     std::string_view caller) {
  auto manifest = readLimited(process, directory, kManifestName);
  if (!manifest.ok()) return false;
  if (!isCallerOrigin(caller)) return false;
  std::vector<std::string> allowed;
  const bool decoded = json::decodeDocument(*manifest, [&](json::Reader& r) {
    return json::decodeRecord(
        r, {"allowed_origins"}, /*strict=*/false,
        [&](size_t, json::Reader& in) { return json::decodeTextList(in, allowed); });
  });
  if (!decoded) return false;
  for (const std::string& entry : allowed) {
    if (appOrigin(entry) == appOrigin(caller)) return true;
  }
  return false;
}

Status run(platform::Process& process, const HostResources& services,
           platform::RandomSource& random) {
  const std::vector<std::string>& args = process.arguments();
  if (args.size() == 2 && args[1] == kInitializeSwitch) {
    return initializeDeviceID(*services.identity, random);
  }
  if (args.size() < 2) return Status::error(std::string(kCallerMissing));
  auto directory = process.executableDirectory();
  if (!directory.ok()) return directory.status();
  if (!authorizeCaller(process, *directory, args[1])) {
    return Status::error(std::string(kCallerUnauthorized));
  }
  const std::string& caller = args[1];
  return serve(RequestContext::background(), process.standardInput(), process.standardOutput(),
               [&services, &caller](const RequestContext& ctx, const Request& request) {
                 if (services.trace != nullptr) return tracedHandle(ctx, request, services, caller);
                 return handle(ctx, request, services);
               });
}

}  // namespace tarvix
