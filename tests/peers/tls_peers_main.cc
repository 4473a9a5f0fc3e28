// Starts the TLS servers and proxies that the Windows tests reach from inside
// Wine (Wine processes share the machine's loopback): the whole set of
// peers/tls_peer_set.h. Writes what the tests need to know into a file, and
// stops the servers on SIGTERM or SIGINT.
//
// Usage: tarvix_tls_peers DIR FILE. DIR (which must exist) receives the test
// authority, the certificates and the servers' logs. FILE gets one line per
// fact, "key value": "<name>.der PATH" for each certificate (DER), and
// "server.<name> HOST:PORT" for each server. It appears (by rename) once
// every server listens.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "peers/pki.h"
#include "peers/tls_peer_set.h"

namespace tarvix::peers {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

int run(const std::string& dir, const std::string& file) {
  TestPki pki(dir);
  TlsPeerSet set(pki);
  for (const std::string& name : TlsPeerSet::serverNames()) set.server(name);

  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp);
    for (const std::string& name : TlsPeerSet::certificateNames()) {
      const std::string path = dir + "/" + name + ".der";
      std::ofstream(path, std::ios::binary) << set.cert(name).der;
      out << name << ".der " << path << "\n";
    }
    for (const std::string& name : TlsPeerSet::serverNames())
      out << "server." << name << " " << set.server(name) << "\n";
    for (const std::string& name : TlsPeerSet::logNames())
      out << "log." << name << " " << set.logPath(name) << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) throw std::runtime_error("cannot write " + file);

  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace
}  // namespace tarvix::peers

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarvix_tls_peers DIR FILE\n";
    return 2;
  }
  // Handled, not blocked: the servers started from here inherit the mask.
  std::signal(SIGTERM, tarvix::peers::requestStop);
  std::signal(SIGINT, tarvix::peers::requestStop);
  try {
    return tarvix::peers::run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
