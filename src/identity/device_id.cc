#include "identity/device_id.h"

#include <array>

#include "base/uuid.h"

namespace tarvix {

namespace {
constexpr uint32_t kValueBytes = 74;  // 37 UTF-16 code units.
}  // namespace

StatusOr<std::string> registryDeviceID(platform::RegistryKey& key) {
  std::array<uint8_t, kValueBytes> buffer{};
  uint32_t type = 0;
  uint32_t size = kValueBytes;
  Status queried = key.queryValue(kDeviceValue, type, buffer, size);
  if (!queried.ok()) return queried;
  std::string text;
  for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
    const uint16_t unit = static_cast<uint16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (unit == 0) break;
    // Only ASCII can form UUID text; anything else stands as a character
    // that no UUID holds.
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  if (type != platform::kRegSz || size != kValueBytes || !isUuidText(text)) {
    return Status::error(std::string(kInvalidIdentity));
  }
  return text;
}

std::string installedDeviceID(platform::IdentityStore& store) {
  auto key = store.openKey(kDeviceKey, platform::kKeyRead64);
  if (!key.ok()) return "";
  auto id = registryDeviceID(**key);
  return id.ok() ? *id : "";
}

Status initializeDeviceID(platform::IdentityStore& store, platform::RandomSource& random) {
  auto key = store.createKey(kDeviceKey, platform::kKeyReadWrite64);
  if (!key.ok()) return key.status();
  auto existing = registryDeviceID(**key);
  if (existing.ok()) return Status();
  if (existing.status().code() != platform::kNotFound) return existing.status();

  std::array<uint8_t, 16> bytes{};
  Status filled = random.fill(bytes);
  if (!filled.ok()) return filled;
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string id = formatUuid(bytes);

  std::array<uint8_t, kValueBytes> data{};
  for (size_t i = 0; i < id.size(); ++i) data[2 * i] = static_cast<uint8_t>(id[i]);
  return (*key)->setValue(kDeviceValue, platform::kRegSz, data);
}

}  // namespace tarvix
