#include "platform/fake/fake_identity_store.h"

#include <algorithm>

namespace tarvix::platform {

class FakeKey : public RegistryKey {
 public:
  FakeKey(FakeIdentityStore& store, std::string key) : store_(store), key_(std::move(key)) {
    MutexLock lock(store_.mu_);
    ++store_.openKeys;
  }
  ~FakeKey() override {
    MutexLock lock(store_.mu_);
    --store_.openKeys;
  }

  Status queryValue(std::string_view name, uint32_t& type, std::span<uint8_t> buffer,
                    uint32_t& size) override {
    MutexLock lock(store_.mu_);
    auto& values = store_.keys_[key_];
    auto it = values.find(std::string(name));
    if (it == values.end()) return Status::error("value not found", kNotFound);
    const auto& data = it->second.data;
    type = it->second.type;
    size = static_cast<uint32_t>(data.size());
    if (data.size() > buffer.size()) return Status::error("more data is available", kMoreData);
    std::copy(data.begin(), data.end(), buffer.begin());
    return Status();
  }

  Status setValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    MutexLock lock(store_.mu_);
    if (!store_.failSet.ok()) return store_.failSet;
    store_.keys_[key_][std::string(name)] = {type, std::vector<uint8_t>(data.begin(), data.end())};
    return Status();
  }

 private:
  FakeIdentityStore& store_;
  std::string key_;
};

StatusOr<std::unique_ptr<RegistryKey>> FakeIdentityStore::openKey(std::string_view subkey,
                                                                  uint32_t) {
  {
    MutexLock lock(mu_);
    if (keys_.find(std::string(subkey)) == keys_.end()) {
      return Status::error("key not found", kNotFound);
    }
  }
  return std::unique_ptr<RegistryKey>(std::make_unique<FakeKey>(*this, std::string(subkey)));
}

StatusOr<std::unique_ptr<RegistryKey>> FakeIdentityStore::createKey(std::string_view subkey,
                                                                    uint32_t) {
  {
    MutexLock lock(mu_);
    if (!failCreate.ok()) return failCreate;
    keys_[std::string(subkey)];
  }
  return std::unique_ptr<RegistryKey>(std::make_unique<FakeKey>(*this, std::string(subkey)));
}

void FakeIdentityStore::putValue(const std::string& key, const std::string& name, Value value) {
  MutexLock lock(mu_);
  keys_[key][name] = std::move(value);
}

std::optional<FakeIdentityStore::Value> FakeIdentityStore::getValue(const std::string& key,
                                                                    const std::string& name) {
  MutexLock lock(mu_);
  auto k = keys_.find(key);
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

bool FakeIdentityStore::hasKey(const std::string& key) {
  MutexLock lock(mu_);
  return keys_.count(key) > 0;
}

}  // namespace tarvix::platform
