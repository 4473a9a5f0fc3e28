// A PAC script server for tests: serve_pac_files.py beside this file
// (python's http.server) on 127.0.0.1, port 0, started and stopped by its
// process id. Files under /slow/ are answered after a delay, every GET is
// counted, and with a certificate it serves HTTPS. Under Wine one server
// started by the test command serves every test (pac_server_windows.cc).
#pragma once

#include <string>

namespace tarvix::e2e {

// A fresh temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

class PacServer {
 public:
  struct Options {
    double slowSeconds = 0;
    // Certificate chain and key for HTTPS; empty for HTTP.
    std::string certFile, keyFile;
  };
  PacServer() : PacServer(Options{}) {}
  explicit PacServer(Options options);
  ~PacServer();
  PacServer(const PacServer&) = delete;
  PacServer& operator=(const PacServer&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" + path (https with a certificate).
  std::string url(const std::string& path) const;
  // Serves `content` at /name (name may start with "slow/").
  void put(const std::string& name, const std::string& content) const;
  // GET requests seen so far.
  int fetches() const;

 private:
  TempDir dir_;
  std::string scheme_ = "http";
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace tarvix::e2e
