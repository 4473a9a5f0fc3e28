// The PAC script server under Wine: one python http.server for the whole
// run, started on the Linux side by the test command, which names its port
// (TARVIX_TEST_PAC_PORT) and its folder as a Windows path
// (TARVIX_TEST_PAC_ROOT). Each PacServer serves its own subfolder, so tests
// running at once do not see each other's scripts. HTTPS and delayed
// answers are not offered here.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness/pac_server.h"

namespace tarvix::e2e {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::string root = environment("TARVIX_TEST_PAC_ROOT");
  std::error_code ec;
  if (root.empty()) root = fs::temp_directory_path(ec).string();
  if (root.empty()) return;
  const fs::path p =
      fs::path(root) / ("tarvix-" + std::to_string(::GetCurrentProcessId()) + "-" +
                        std::to_string(::GetTickCount64()) + "-" + std::to_string(counter++));
  if (fs::create_directories(p, ec)) path_ = p.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  const fs::path p = fs::path(path_) / name;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << content;
}

PacServer::PacServer(Options options) {
  if (!options.certFile.empty() || options.slowSeconds > 0) return;
  const std::string port = environment("TARVIX_TEST_PAC_PORT");
  if (port.empty() || environment("TARVIX_TEST_PAC_ROOT").empty() || dir_.path().empty()) return;
  port_ = std::atoi(port.c_str());
}

PacServer::~PacServer() = default;

std::string PacServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" +
         fs::path(dir_.path()).filename().string() + "/" + path;
}

void PacServer::put(const std::string& name, const std::string& content) const {
  dir_.write(name, content);
}

int PacServer::fetches() const {
  std::ifstream in(fs::path(environment("TARVIX_TEST_PAC_ROOT")) / "fetches.log");
  const std::string prefix = "/" + fs::path(dir_.path()).filename().string() + "/";
  int n = 0;
  std::string line;
  while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace tarvix::e2e
