// One contract for every identity store: the POSIX registry emulation and
// the in-memory fake behave alike.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/fake/fake_identity_store.h"
#include "platform/identity_store.h"
#include "platform/posix/identity_store_posix.h"

namespace tarvix::platform {
namespace {

struct StoreFactory {
  const char* name;
  std::function<std::unique_ptr<IdentityStore>(const std::string& root)> make;
};

void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

class IdentityStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvix-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = GetParam().make(root_ + "/registry");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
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
        StoreFactory{"Posix", [](const std::string& root) { return makePosixIdentityStore(root); }},
        StoreFactory{"Fake",
                     [](const std::string&) -> std::unique_ptr<IdentityStore> {
                       return std::make_unique<FakeIdentityStore>();
                     }}),
    [](const ::testing::TestParamInfo<StoreFactory>& p) { return p.param.name; });

// The emulation's on-disk form is what installers and administrators see.
TEST(PosixIdentityStore, ValueFileIsTypeThenDataReadableByAll) {
  char tmpl[] = "/tmp/tarvix-registry-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto store = makePosixIdentityStore(root);
  auto key = store->createKey("SOFTWARE\\Tarvix", kKeyReadWrite64);
  ASSERT_TRUE(key.ok());
  const uint8_t data[2] = {0x41, 0x00};
  ASSERT_TRUE((*key)->setValue("InstallationId", kRegSz, data).ok());
  const std::string path = root + "/SOFTWARE/Tarvix/InstallationId";
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t bytes[6];
  ASSERT_EQ(std::fread(bytes, 1, 6, f), 6u);
  std::fclose(f);
  const uint8_t want[6] = {1, 0, 0, 0, 0x41, 0};
  EXPECT_EQ(std::memcmp(bytes, want, 6), 0);
  // No temporary file is left behind.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(root + "/SOFTWARE/Tarvix")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarvix::platform
