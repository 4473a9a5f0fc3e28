// The parts of starting the host that are the same on every platform.
#include "client/host_exchange.h"

#include <array>
#include <random>
#include <vector>

#include "base/uuid.h"
#include "client/options.h"
#include "host/run.h"
#include "json/reader.h"

namespace tarvix::client {

StatusOr<std::string> firstAllowedOrigin(const std::string& manifest) {
  StatusOr<std::string> text = readFileLimited(manifest, kManifestLimit);
  if (!text.ok()) return text.status();
  std::vector<std::string> allowed;
  const bool ok = json::decodeDocument(*text, [&](json::Reader& r) {
    return json::decodeRecord(r, {"allowed_origins"}, false, [&](size_t, json::Reader& fr) {
      return json::decodeTextList(fr, allowed);
    });
  });
  if (!ok) return Status::error(manifest + " is not a host manifest");
  if (allowed.empty()) return Status::error(manifest + " allows no caller");
  return allowed.front();
}

std::string randomRequestId() {
  std::random_device rd;
  std::array<uint8_t, 16> bytes;
  for (auto& b : bytes) b = static_cast<uint8_t>(rd());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return formatUuid(bytes);
}

}  // namespace tarvix::client
