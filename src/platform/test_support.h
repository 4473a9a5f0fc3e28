// What the platform contract tests need from the platform they run on: a
// machine registry of their own, and whether Wine stands in for Windows
// (Wine cannot show some Windows behaviours; tests that need them skip there
// with the reason printed).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/identity_store.h"
#include "platform/network.h"

namespace tarvix::testing {

// True when the test binary runs under Wine.
bool runningUnderWine();

// Whether symbolic links can be made and are seen as links by the file
// facility here; when not, `reason` says why.
bool linksAreVisible(std::string* reason);

// Whether files carry POSIX permission bits here (Windows has none: access
// comes from the inherited access-control list).
bool hasPermissionBits();

// Whether a handle opened read-only is refused the report lock (POSIX); on
// Windows LockFileEx accepts a handle with read access alone.
bool readOnlyHandleRefusesLock();

// Whether names that differ only in letter case name different files.
bool namesAreCaseSensitive();

// Sets the modification time of `path` itself (a link is not followed).
// Returns false on failure.
bool setModifiedTime(const std::filesystem::path& path, platform::FileTime when);

// The platform's network facility with name lookups that never leave the
// machine: "localhost" resolves to the loopback address, and a name outside
// the hosts file fails at once.
std::unique_ptr<platform::Network> makeLoopbackNetwork();

// The platform's network facility whose name lookups are the system's own
// (on Windows the system's resolver; on POSIX the hosts file, with name
// servers that never answer, so that no query leaves the machine).
std::unique_ptr<platform::Network> makeHostsFileNetwork();

// A network facility of the platform's own kind whose lookups go somewhere
// the test chose, with what keeps that somewhere alive.
struct LookupNetwork {
  std::unique_ptr<platform::Network> net;
  std::shared_ptr<void> hold;
};

// Lookups of `name` give `addresses` in that order (on POSIX from a name
// server on loopback); every other name is not found.
LookupNetwork makeNetworkAnswering(const std::string& name, std::vector<std::string> addresses);

// Lookups that do not answer before the test has given up on them.
LookupNetwork makeNetworkWithSilentLookups();

// The named TLS servers and proxies of the network tests (the set that
// tests/peers/tls_peer_set.h describes): on POSIX started by the test
// process when first asked for, on Windows started by the test command
// before the run and named in the file TARVIX_TLS_PEERS gives, whose test
// authority the machine then trusts.
class TlsPeers {
 public:
  virtual ~TlsPeers() = default;
  // Empty when the servers can be reached here, else why not.
  virtual std::string unavailable() const = 0;
  // "HOST:PORT" of the server `name`.
  virtual std::string server(const std::string& name) = 0;
  // The DER bytes of the certificate `name`.
  virtual std::string der(const std::string& name) = 0;
  // What the log of the server `name` holds now.
  virtual std::string log(const std::string& name) = 0;
};

// The process's TLS peers; the first call (before any thread starts a
// handshake) sets the peers up.
TlsPeers& tlsPeers();

// What the platform's TLS client does where platforms differ.
struct TlsFacts {
  // The versions a handshake with a server offering TLS 1.2 and 1.3 may end
  // at.
  std::vector<std::string> defaultProtocols;
  // Empty when a server offering only TLS 1.3 can be reached; else why not.
  std::string noTls13;
  // Under TLS 1.3 the certificates come in chain order rather than as sent
  // (the Certificate message is encrypted and SChannel gives its store).
  bool tls13ListsInChainOrder = false;
  // Empty when a certificate list of 1.1 MB is taken; else why not.
  std::string noLargestList;
  // The failure for a certificate with names only, dialled by address.
  std::string addressNotInCertificate;
  // The ClientHello has no session ticket extension at all (rather than at
  // most an empty one).
  bool helloWithoutTicketExtension = false;
  // The ClientHello's session id is empty (OpenSSL sends a random one for
  // the sake of middleboxes under TLS 1.3, which resumes nothing).
  bool helloWithoutSessionId = false;
  // What follows "dial ADDRESS: " when the address refuses the connection;
  // empty: the system's text, not checked.
  std::string refused;
};
TlsFacts tlsFacts();

// A machine registry of the platform's own kind for one test, empty at
// first and removed with everything in it on destruction (on POSIX a
// directory tree, on Windows a key below HKLM\SOFTWARE\TarvixTests).
class ScratchRegistry {
 public:
  ScratchRegistry();
  ~ScratchRegistry();
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;

  std::unique_ptr<platform::IdentityStore> store() const;

 private:
  std::string root_;
};

}  // namespace tarvix::testing
