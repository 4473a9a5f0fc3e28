// The registry emulation's own form on disk.
#include "platform/posix/identity_store_posix.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tarvix::platform {
namespace {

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
