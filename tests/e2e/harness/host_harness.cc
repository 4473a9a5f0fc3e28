/*
 * Covers the parts of the harness that do not depend on the platform: finding the built host,
 * writing its manifest and environment, and framing its traffic. A test usually allows a caller on
 * a HostDir, passes baseEnv to runHost and checks the result, while a test that needs a dialogue
 * holds a HostProcess and calls readFrame itself. ChildCommand prepares the arrays that the
 * process start needs.
 */
#include "e2e/harness/host_harness.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace tarvix::e2e {

namespace fs = std::filesystem;

std::string hostBinary() {
  const char* path = std::getenv("TARVIX_HOST_BINARY");
  if (path == nullptr || path[0] == '\0') {
    throw std::runtime_error("TARVIX_HOST_BINARY is not set (run the tests through ctest)");
  }
  return path;
}

void HostDir::writeManifest(const std::string& text) const {
  std::ofstream(binDir() + "/native-host.json", std::ios::binary) << text;
}

void HostDir::allowCaller(const std::string& origin) const {
  writeManifest(R"({"name":"tarvix","type":"stdio","allowed_origins":[")" + origin + R"("]})");
}

std::map<std::string, std::string> HostDir::baseEnv() const {
  return {{"TARVIX_MACHINE_REGISTRY", registryRoot()}, {"LOCALAPPDATA", dataDir()}};
}

RunResult runHost(const std::string& executable, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& input) {
  HostProcess host(executable, args, env);
  host.send(input);
  host.closeInput();
  RunResult result;
  // Output is drained before the wait, because a host blocked on a full output pipe could not
  // exit.
  std::string out = host.drainOutput();
  size_t pos = 0;
  while (pos + kFrameLengthSize <= out.size()) {
    const size_t n = decodeFrameLength(out.data() + pos);
    // A cut-off frame ends the split and stays whole, header included, in trailing. With 11 bytes
    // of output and a first body of 5, pos becomes 9; 9 + 4 exceeds 11, so the last 2 bytes are
    // trailing.
    if (pos + kFrameLengthSize + n > out.size()) break;
    result.replies.push_back(out.substr(pos + kFrameLengthSize, n));
    pos += kFrameLengthSize + n;
  }
  result.trailing = out.substr(pos);
  result.status = host.wait();
  result.stderrText = host.stderrText();
  return result;
}

ChildCommand::ChildCommand(const std::string& executable, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  args_.push_back(executable);
  args_.insert(args_.end(), args.begin(), args.end());
  // A variable the caller gives replaces the one kept.
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = std::getenv(keep);
    if (v != nullptr && env.count(keep) == 0) env_.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  // Pointers are taken only once both text vectors are complete, since a later push_back could
  // move the strings and leave them dangling.
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

// One frame of the wire (a 4-byte little-endian length, at most 16 MiB
// here), read through the platform's readExact.
std::optional<std::string> HostProcess::readFrame(std::chrono::milliseconds timeout) {
  // Header and body share this one deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char header[kFrameLengthSize];
  if (!readExact(header, kFrameLengthSize, deadline)) return std::nullopt;
  const uint32_t n = decodeFrameLength(header);
  if (n > (1u << 24)) return std::nullopt;
  std::string body(n, '\0');
  if (!readExact(body.data(), n, deadline)) return std::nullopt;
  return body;
}

}  // namespace tarvix::e2e
