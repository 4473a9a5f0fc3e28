// One contract for every identity store: the platform's own registry (the
// POSIX emulation, or the Windows registry below a scratch key) and the
// in-memory fake behave alike.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/fake/fake_identity_store.h"
#include "platform/identity_store.h"
#include "platform/test_support.h"

namespace tarvix::platform {
namespace {

struct StoreFactory {
  const char* name;
  std::function<std::unique_ptr<IdentityStore>(const testing::ScratchRegistry& registry)> make;
};

void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

class IdentityStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override { store_ = GetParam().make(registry_); }

  testing::ScratchRegistry registry_;
  std::unique_ptr<IdentityStore> store_;
};

TEST_P(IdentityStoreContract, MissingKeyAndValueAreNotFound) {
  auto missing = store_->openKey("SOFTWARE\\Tarvix", kKeyRead64);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), kNotFound);

  auto key = store_->createKey("SOFTWARE\\Tarvix", kKeyReadWrite64);
  ASSERT_TRUE(key.ok()) << key.status().message();
  uint8_t buf[8] = {};
  uint32_t type = 0;
  uint32_t size = sizeof buf;
  Status s = (*key)->queryValue("InstallationId", type, buf, size);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), kNotFound);

  // Once created, the key opens for reading.
  EXPECT_TRUE(store_->openKey("SOFTWARE\\Tarvix", kKeyRead64).ok());
}

TEST_P(IdentityStoreContract, ValueRoundTripsAndOversizeIsMoreData) {
  auto key = store_->createKey("SOFTWARE\\Tarvix", kKeyReadWrite64);
  ASSERT_TRUE(key.ok()) << key.status().message();
  const uint8_t data[6] = {'a', 0, 'b', 0, 0, 0};
  ASSERT_TRUE((*key)->setValue("InstallationId", kRegSz, data).ok());

  auto reader = store_->openKey("SOFTWARE\\Tarvix", kKeyRead64);
  ASSERT_TRUE(reader.ok());
  uint8_t buf[6] = {};
  uint32_t type = 0;
  uint32_t size = sizeof buf;
  ASSERT_TRUE((*reader)->queryValue("InstallationId", type, buf, size).ok());
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(buf, data, 6), 0);

  uint8_t small[4] = {};
  size = sizeof small;
  Status s = (*reader)->queryValue("InstallationId", type, small, size);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), kMoreData);
  EXPECT_EQ(size, 6u);

  // A second write replaces the value whole.
  const uint8_t other[2] = {'z', 0};
  ASSERT_TRUE((*key)->setValue("InstallationId", 7, other).ok());
  size = sizeof buf;
  ASSERT_TRUE((*reader)->queryValue("InstallationId", type, buf, size).ok());
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(size, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, IdentityStoreContract,
    ::testing::Values(
        StoreFactory{"Native",
                     [](const testing::ScratchRegistry& registry) { return registry.store(); }},
        StoreFactory{"Fake",
                     [](const testing::ScratchRegistry&) -> std::unique_ptr<IdentityStore> {
                       return std::make_unique<FakeIdentityStore>();
                     }}),
    [](const ::testing::TestParamInfo<StoreFactory>& p) { return p.param.name; });

}  // namespace
}  // namespace tarvix::platform
