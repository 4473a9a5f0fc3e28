#include "identity/device_id.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_identity_store.h"
#include "platform/fake/fake_random.h"

namespace tarvix {
namespace {

using platform::FakeIdentityStore;
using platform::FakeRandomSource;

std::vector<uint8_t> utf16(std::string_view text, bool nul) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  if (nul) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

constexpr std::string_view kValid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(DeviceId, StoredValuesByState) {
  struct Case {
    const char* name;
    bool present;
    uint32_t type;
    std::vector<uint8_t> data;
    std::string status;     // deviceId reported by status
    std::string initError;  // empty: initialization succeeds without writing
  };
  const Case kCases[] = {
      {"valid", true, 1, utf16(kValid, true), std::string(kValid), ""},
      {"72 bytes without NUL", true, 1, utf16(kValid, false), "",
       "invalid Tarvix installation identity"},
      {"37 characters", true, 1, utf16(std::string(kValid) + "0", false), "",
       "invalid Tarvix installation identity"},
      {"wrong type", true, 2, utf16(kValid, true), "", "invalid Tarvix installation identity"},
      {"upper-case digits", true, 1, utf16("0F8FAD5B-D9CB-469F-A165-70867728950E", true), "",
       "invalid Tarvix installation identity"},
      {"more than 74 bytes", true, 1, utf16(std::string(kValid) + "00", true), "",
       "more data is available"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeIdentityStore store;
    store.putValue("SOFTWARE\\Tarvix", "InstallationId", {c.type, c.data});
    EXPECT_EQ(installedDeviceID(store), c.status);
    FakeRandomSource random;
    Status s = initializeDeviceID(store, random);
    if (c.initError.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.initError);
    }
    // The stored value is never touched.
    auto after = store.getValue("SOFTWARE\\Tarvix", "InstallationId");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->type, c.type);
    EXPECT_EQ(after->data, c.data);
    EXPECT_EQ(store.openKeys, 0);
  }
}

TEST(DeviceId, InitializationWritesVersion4IdentityOnce) {
  for (bool keyExists : {false, true}) {
    FakeIdentityStore store;
    if (keyExists) {
      ASSERT_TRUE(store.createKey("SOFTWARE\\Tarvix", 0).ok());
    }
    EXPECT_EQ(installedDeviceID(store), "");
    FakeRandomSource random;
    random.bytes = {0xff};
    ASSERT_TRUE(initializeDeviceID(store, random).ok());
    const std::string id = installedDeviceID(store);
    EXPECT_EQ(id, "ffffffff-ffff-4fff-bfff-ffffffffffff");
    auto value = store.getValue("SOFTWARE\\Tarvix", "InstallationId");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, 1u);
    EXPECT_EQ(value->data, utf16(id, true));

    random.bytes = {0x00};
    ASSERT_TRUE(initializeDeviceID(store, random).ok());
    EXPECT_EQ(installedDeviceID(store), id);  // The first identity stays.
    EXPECT_EQ(store.openKeys, 0);
  }
  FakeIdentityStore store;
  FakeRandomSource zeros;
  zeros.bytes = {0x00};
  ASSERT_TRUE(initializeDeviceID(store, zeros).ok());
  EXPECT_EQ(installedDeviceID(store), "00000000-0000-4000-8000-000000000000");
}

TEST(DeviceId, FailuresArePassedOnAndNothingIsWritten) {
  FakeIdentityStore denied;
  denied.failCreate = Status::error("Access is denied.", platform::kAccessDenied);
  FakeRandomSource random;
  EXPECT_EQ(initializeDeviceID(denied, random).message(), "Access is denied.");

  FakeIdentityStore store;
  random.failure = Status::error("random source unavailable");
  EXPECT_EQ(initializeDeviceID(store, random).message(), "random source unavailable");
  EXPECT_FALSE(store.getValue("SOFTWARE\\Tarvix", "InstallationId").has_value());

  FakeIdentityStore readOnly;
  readOnly.failSet = Status::error("Access is denied.", platform::kAccessDenied);
  FakeRandomSource ok;
  EXPECT_EQ(initializeDeviceID(readOnly, ok).message(), "Access is denied.");
  EXPECT_EQ(readOnly.openKeys, 0);
}

}  // namespace
}  // namespace tarvix
