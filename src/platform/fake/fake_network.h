// An in-memory network for tests: connections are pairs of byte pipes, dial
// results and handshake results are scripted per address and server name, and
// live connections are counted so that a test can prove nothing leaks.
//
// A FakeNetwork may be used from several threads at once. Its connections
// keep the contract of the real ones: they watch the context they were
// dialled under, honour setDeadline (also for a read already waiting), read 0
// once the peer's end is destroyed, and fail writes once the peer is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/network.h"

namespace tarvix::platform {

class FakeNetwork : public Network {
 public:
  // The accepting side of an address.
  class Listener {
   public:
    // The server end of the next connection dialled to this address, or null
    // when none arrives within `timeout`.
    std::unique_ptr<Conn> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

   private:
    friend class FakeNetwork;
    Mutex mu_;
    CondVar cv_;
    std::deque<std::unique_ptr<Conn>> pending_ GUARDED_BY(mu_);
    // Called on the dialling thread with each new server end instead of
    // queueing it for accept.
    std::function<void(std::unique_ptr<Conn>)> onAccept_ GUARDED_BY(mu_);
    // Bytes per read on the dialled (client) end; 0 for no limit.
    size_t clientReadChunk_ = 0;
  };

  // What a scripted handshake does.
  struct Handshake {
    // Success, or the failure to report.
    Status status;
    bool verificationFailed = false;
    // On success: the whole peer; on a verification failure: `presented`.
    TlsPeer peer;
    // The handshake first reads one byte from the transport ("the server
    // answered"), so the transport's deadline, its context and the
    // handshake's context all end it.
    bool awaitServerByte = false;
  };

  struct HandshakeCall {
    std::string serverName;
    std::vector<std::string> alpn;
  };

  FakeNetwork();
  ~FakeNetwork() override;

  // Makes `address` ("host:port", exactly as dialled) accept connections.
  std::shared_ptr<Listener> listen(const std::string& address);
  // Like listen, with each server end handed to `onAccept` during the dial.
  // `clientReadChunk` > 0 makes the client end read at most that many bytes
  // at a time (a peer whose bytes arrive in small pieces).
  void serve(const std::string& address, std::function<void(std::unique_ptr<Conn>)> onAccept,
             size_t clientReadChunk = 0);
  // Dials to `address` fail with `status`.
  void failDial(const std::string& address, Status status);
  // Dials to `address` wait until their context ends.
  void hangDial(const std::string& address);
  // Handshakes naming `serverName` do what `handshake` says. A handshake for
  // a name with no script fails.
  void scriptHandshake(const std::string& serverName, Handshake handshake);

  // Every address dialled, in order.
  std::vector<std::string> dials() const;
  // Every handshake attempted, in order.
  std::vector<HandshakeCall> handshakes() const;
  // Ends of in-memory connections not yet destroyed (both sides count),
  // including those that outlive this network.
  int liveConns() const;

  StatusOr<std::unique_ptr<Conn>> dial(const RequestContext& ctx,
                                       std::string_view address) override;
  TlsResult handshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                      const TlsSettings& settings) override;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Listener>> listeners_ GUARDED_BY(mu_);
  std::map<std::string, Status> dialFailures_ GUARDED_BY(mu_);
  std::map<std::string, bool> hanging_ GUARDED_BY(mu_);
  std::map<std::string, Handshake> handshakeScripts_ GUARDED_BY(mu_);
  std::vector<std::string> dials_ GUARDED_BY(mu_);
  std::vector<HandshakeCall> handshakes_ GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<int>> live_;
};

}  // namespace tarvix::platform
