// An in-memory identity store for tests, with injectable failures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/identity_store.h"

namespace tarvix::platform {

class FakeIdentityStore : public IdentityStore {
 public:
  struct Value {
    uint32_t type = 0;
    std::vector<uint8_t> data;
  };

  StatusOr<std::unique_ptr<RegistryKey>> openKey(std::string_view subkey, uint32_t access) override;
  StatusOr<std::unique_ptr<RegistryKey>> createKey(std::string_view subkey,
                                                   uint32_t access) override;

  // Direct access for tests. Keys are full subkey paths.
  void putValue(const std::string& key, const std::string& name, Value value);
  std::optional<Value> getValue(const std::string& key, const std::string& name);
  bool hasKey(const std::string& key);

  // Failures to inject: a non-ok status makes the named operation fail.
  Status failCreate;
  Status failSet;
  int openKeys = 0;  // Keys currently open; guarded by mu_.

 private:
  friend class FakeKey;
  Mutex mu_;
  std::map<std::string, std::map<std::string, Value>> keys_ GUARDED_BY(mu_);
};

}  // namespace tarvix::platform
