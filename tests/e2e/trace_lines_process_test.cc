// The host's trace on every platform (the Windows build under Wine
// included): a status and a refused probe traced, and a trace that cannot
// be written leaving the replies, standard error and exit status alone. The
// trace's other cases, against real servers, are in trace_process_test.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness/host_harness.h"
#include "e2e/harness/probe_messages.h"
#include "peers/loopback.h"

namespace tarvix::e2e {
namespace {

struct Ran {
  std::vector<std::string> replies;
  std::string stderrText;
  int status = -1;
};

Ran runTraced(const HostDir& dir, const std::vector<std::string>& requests,
              const std::string& trace) {
  std::map<std::string, std::string> env = dir.baseEnv();
  if (!trace.empty()) env["TARVIX_TRACE"] = trace;
  HostProcess host(dir.executable(), {kCaller}, env);
  Ran ran;
  for (const std::string& r : requests) ran.replies.push_back(ask(host, r));
  host.closeInput();
  ran.status = host.wait();
  ran.stderrText = host.stderrText();
  return ran;
}

TEST(TraceLines, ARefusedProbeIsTracedAndAnUnwritableTraceChangesNothing) {
  HostDir dir;
  dir.allowCaller();
  const uint16_t closed = peers::freePort();
  ASSERT_NE(closed, 0);
  const std::vector<std::string> requests = {
      R"({"version":2,"id":")" + requestId(1) + R"(","op":"status"})",
      probeRequest(2, "https://127.0.0.1:" + std::to_string(closed))};
  const Ran quiet = runTraced(dir, requests, "");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.replies[1], probeReply(2, "native_tls_error"));

  // A folder cannot be appended to.
  const Ran folder = runTraced(dir, requests, dir.path());
  EXPECT_EQ(folder.replies, quiet.replies);
  EXPECT_EQ(folder.stderrText, quiet.stderrText);
  EXPECT_EQ(folder.status, quiet.status);

  const std::string trace = (std::filesystem::path(dir.path()) / "trace.jsonl").string();
  const Ran traced = runTraced(dir, requests, trace);
  EXPECT_EQ(traced.replies, quiet.replies);
  EXPECT_EQ(traced.stderrText, quiet.stderrText);
  EXPECT_EQ(traced.status, quiet.status);
  std::ifstream in(trace, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // The status first: its reply was read before the probe was sent.
  EXPECT_NE(lines[0].find(R"("id":")" + requestId(1) + R"(","op":"status","caller":")" + kCaller +
                          R"(","ok":true,"gap":"",)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("phases":[],"failedPhase":"","error":""})"), std::string::npos)
      << lines[0];
  const std::string& probe = lines[1];
  for (const std::string& part : std::vector<std::string>{
           R"("op":"probe",)",
           R"("ok":false,"gap":"native_tls_error","elapsedMs":)",
           R"("route":{"mode":"direct","chosen":"DIRECT"},"phases":[{"name":"route","ms":)",
           R"({"name":"lookup","ms":)",
           R"({"name":"connect","ms":)",
           R"(,"error":"dial 127.0.0.1:)" + std::to_string(closed) + ": ",
           R"("failedPhase":"connect","error":"dial 127.0.0.1:)",
       }) {
    EXPECT_NE(probe.find(part), std::string::npos) << part << " in " << probe;
  }
}

}  // namespace
}  // namespace tarvix::e2e
