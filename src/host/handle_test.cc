#include "host/handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/fake/fake_identity_store.h"
#include "platform/fake/fault_injection_files.h"
#include "platform/fake/scratch_dir.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kDeviceId = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kReporter = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kBatchId = "00000000-0000-4000-8000-000000000001";
constexpr const char* kEventId = "00000000-0000-4000-8000-000000001001";

const std::string kStatusReply =
    std::string(R"({"version":2,"id":")") + kId +
    R"(","ok":true,"message":"Native host connected. Probe and file settings come from managed extension policy."})";
const std::string kUnsupportedReply = std::string(R"({"version":2,"id":")") + kId +
                                      R"(","ok":false,"message":"Unsupported native operation"})";

std::string reply(bool ok, std::string_view message = "") {
  std::string out =
      std::string(R"({"version":2,"id":")") + kId + R"(","ok":)" + (ok ? "true" : "false");
  if (!message.empty()) out += R"(,"message":")" + std::string(message) + "\"";
  return out + "}";
}

std::vector<uint8_t> utf16z(std::string_view text) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.insert(out.end(), {0, 0});
  return out;
}

Request request(std::string_view op) {
  Request r;
  r.Version = 2;
  r.ID = kId;
  r.Op = std::string(op);
  return r;
}

Request appendRequest(std::string_view op = "append") {
  Request r = request(op);
  r.Filename = "reports.jsonl";
  r.RetentionDays = 7;
  r.Batch = std::string(R"({"schemaVersion":1,"batchId":")") + kBatchId + R"(","reporterId":")" +
            kReporter + R"(","events":[{"eventId":")" + kEventId + R"(","type":"coverage"}]})";
  return r;
}

class HandleTest : public ::testing::Test {
 protected:
  HandleTest() : real_(platform::makeFiles()), files_(*real_) {
    files_.setLocalDataFolder(data_.str());
    services_.identity = &identity_;
    services_.files = &files_;
  }

  std::string handled(const Request& r, const RequestContext& ctx = RequestContext::background()) {
    return encodeReply(handle(ctx, r, services_));
  }
  std::string report(std::string_view relative = "Tarvix/Reports/reports.jsonl") const {
    std::ifstream in(data_ / relative, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::ScratchDir data_;
  platform::FakeIdentityStore identity_;
  std::unique_ptr<platform::Files> real_;
  platform::FaultInjectionFiles files_;
  HostResources services_;
};

TEST_F(HandleTest, StatusReportsTheInstalledIdentity) {
  EXPECT_EQ(handled(request("status")), kStatusReply);
  // An invalid stored value is no identity.
  identity_.putValue("SOFTWARE\\Tarvix", "InstallationId",
                     {platform::kRegSz, utf16z("0F8FAD5B-D9CB-469F-A165-70867728950E")});
  EXPECT_EQ(handled(request("status")), kStatusReply);
  identity_.putValue("SOFTWARE\\Tarvix", "InstallationId", {platform::kRegSz, utf16z(kDeviceId)});
  const std::string withId =
      std::string(R"({"deviceId":")") + kDeviceId + "\"," + kStatusReply.substr(1);
  EXPECT_EQ(handled(request("status")), withId);

  // Other members are not read, and an ended context changes nothing.
  Request extras = appendRequest("status");
  extras.Origin = "https://a.test";
  extras.TimeoutMs = 1;
  const RequestContext cancelled = RequestContext::background().withCancel();
  cancelled.cancel();
  EXPECT_EQ(handled(extras, cancelled), withId);
  EXPECT_EQ(identity_.openKeys, 0);
  EXPECT_EQ(report(), "<missing>");
}

TEST_F(HandleTest, OperationNamesMatchByteForByte) {
  const char* kOps[] = {"",       "Status", "STATUS",  "status ", " status", "status\n",
                        "Append", "APPEND", "append ", "stat",    "statusx", "bogus"};
  for (const char* op : kOps) {
    EXPECT_EQ(handled(appendRequest(op)), kUnsupportedReply) << "op \"" << op << "\"";
  }
  // A NUL inside the name is part of it.
  EXPECT_EQ(handled(appendRequest(std::string_view("status\0", 7))), kUnsupportedReply);
  EXPECT_EQ(handled(appendRequest(std::string_view("append\0", 7))), kUnsupportedReply);
  EXPECT_EQ(report(), "<missing>");
}

TEST_F(HandleTest, AppendRepliesWithItsOutcome) {
  EXPECT_EQ(handled(appendRequest()), reply(true));
  const std::string stored = report();
  EXPECT_NE(stored.find(kBatchId), std::string::npos) << stored;
  EXPECT_EQ(handled(appendRequest()), reply(true));  // a resend is found
  EXPECT_EQ(report(), stored);

  // The request's directory, file name and retention reach the operation.
  Request elsewhere = appendRequest();
  elsewhere.ReportDirectory = "Other\\Place";
  elsewhere.Filename = "Daily.JSONL";
  EXPECT_EQ(handled(elsewhere), reply(true));
  EXPECT_EQ(report("Other/Place/Daily.JSONL"), stored);

  const struct {
    const char* name;
    std::function<void(Request&)> change;
    const char* message;
  } kCases[] = {
      {"directory", [](Request& r) { r.ReportDirectory = "../x"; },
       "Invalid relative report directory"},
      {"file name", [](Request& r) { r.Filename = "reports.json"; },
       "invalid managed report settings"},
      {"retention", [](Request& r) { r.RetentionDays = 0; }, "invalid managed report settings"},
      {"batch", [](Request& r) { r.Batch = "{}"; }, "invalid report batch"},
  };
  for (const auto& c : kCases) {
    Request r = appendRequest();
    c.change(r);
    EXPECT_EQ(handled(r), reply(false, c.message)) << c.name;
  }

  // A failure inside the operation is a reply too.
  files_.fail(FileOp::kFileSync);
  Request other = appendRequest();
  other.Filename = "other.jsonl";
  EXPECT_EQ(handled(other), reply(false, "cannot flush report"));
}

TEST_F(HandleTest, AppendWaitsForTheLockOnlyAsLongAsTheLoopsContextLasts) {
  files_.fail(FileOp::kLock);  // held elsewhere, for ever
  const RequestContext cancelled = RequestContext::background().withCancel();
  cancelled.cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handled(appendRequest(), cancelled), reply(false, "report lock timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(HandleTest, OperationWithoutItsFacilityIsUnsupported) {
  const struct {
    bool identity;
    bool files;
    const char* op;
    bool supported;
  } kCases[] = {
      {false, true, "status", false},  {false, true, "append", true},
      {true, false, "status", true},   {true, false, "append", false},
      {false, false, "status", false}, {false, false, "append", false},
  };
  for (const auto& c : kCases) {
    HostResources services;
    services.identity = c.identity ? &identity_ : nullptr;
    services.files = c.files ? &files_ : nullptr;
    const std::string got =
        encodeReply(handle(RequestContext::background(), appendRequest(c.op), services));
    const std::string expected = !c.supported                    ? kUnsupportedReply
                                 : std::string(c.op) == "status" ? kStatusReply
                                                                 : reply(true);
    EXPECT_EQ(got, expected) << c.op << " identity " << c.identity << " files " << c.files;
  }
}

}  // namespace
}  // namespace tarvix
