// The network facility: TCP connections with name resolution, deadlines and
// cancellation, and a TLS client handshake over any connection.
//
// A connection dialled under a RequestContext watches that context for its
// whole life: once the context is cancelled or past its deadline, every
// blocked or later read, write and handshake on it (and on every connection
// layered over it) fails at once. A connection's own deadline (setDeadline)
// bounds its reads and writes as well; the earlier of the two wins.
//
// Connections are closed by destruction. Closing a TLS connection closes the
// connection beneath it and sends no TLS closure alert.
//
// Objects of this facility are thread-compatible; distinct connections may be
// used from different threads at once. A Network is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/request_context.h"
#include "base/status.h"

namespace tarvix::platform {

// A bidirectional byte stream. Destruction closes it.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;
  // Reads up to n bytes (n > 0). Returns the number read; 0 means the peer
  // closed its side. Fails when the deadline passes, the watched context
  // ends, or the transport fails.
  virtual StatusOr<size_t> read(char* buf, size_t n) = 0;
  // Writes all of `data`, or fails as read does.
  virtual Status write(std::string_view data) = 0;
  // Sets the read and write deadline; nullopt removes it. Applies to
  // operations that are waiting now and to later ones.
  virtual Status setDeadline(std::optional<Clock::time_point> deadline) = 0;
};

// Settings of one TLS client handshake. TLS 1.2 is always the minimum and the
// newest version the platform has the maximum. No client certificate, no
// resumption state is kept or offered, and certificate verification (chain
// to the platform's trust store, validity, name or address) is always on.
struct TlsSettings {
  // The name checked against the certificate. A DNS name is also sent as
  // server name indication; an IP literal (IPv6 without brackets) is not sent,
  // and the certificate must carry that address.
  std::string serverName;
  // Application protocols offered, in order; empty offers none.
  std::vector<std::string> alpn;
  // The certificate lists the caller can report: at most `listedCertificates`
  // certificates of at most `certificateBytes` DER bytes each. The TLS client
  // takes every list of that size whole, and may refuse a larger one to bound
  // its memory. 0 leaves the TLS client's own limit.
  size_t listedCertificates = 0;
  size_t certificateBytes = 0;
};

// What a handshake learnt about the server. Certificates are DER bytes
// exactly as received.
struct TlsPeer {
  // The certificates the server sent, in the order sent (leaf first).
  std::vector<std::string> presented;
  // The chains that verified, each leaf first and trust anchor last. Empty
  // unless the handshake succeeded.
  std::vector<std::vector<std::string>> verifiedChains;
  // "TLS 1.2" or "TLS 1.3" after a successful handshake; empty otherwise.
  std::string protocol;
};

struct TlsResult {
  // Success, or the handshake's failure with the platform's text.
  Status status;
  // True when the handshake failed because the server's certificate did not
  // verify; `peer.presented` then holds what the server presented.
  bool verificationFailed = false;
  TlsPeer peer;
  // The TLS connection on success (it owns the transport); null on failure,
  // when the transport has been closed.
  std::unique_ptr<Conn> conn;
  // For diagnosis (the host's trace), where the platform tells them: the
  // last TLS alert sent or received ("received: protocol version"), the
  // reason certificate verification gave, and the time it took.
  std::string alert;
  std::string verifyError;
  std::chrono::nanoseconds verifyTime{0};
};

class Network {
 public:
  virtual ~Network() = default;
  // Resolves and connects to `address`: host ":" port, an IPv6 host in
  // square brackets. Tries each resolved address in turn. Ends at once with
  // the context's error when `ctx` ends; the connection watches `ctx`
  // afterwards (see above). No deadline is set on the connection.
  virtual StatusOr<std::unique_ptr<Conn>> dial(const RequestContext& ctx,
                                               std::string_view address) = 0;
  // Runs a TLS client handshake over `transport`, which may itself be any
  // connection (a tunnel, a TLS connection to a proxy). The handshake is
  // abandoned when `ctx` ends: when `ctx` has a deadline it becomes the
  // transport's deadline, and cancelling `ctx` fails the transport's waiting
  // read or write. Takes ownership of the transport in every case.
  virtual TlsResult handshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                              const TlsSettings& settings) = 0;
};

// The platform's implementation.
std::unique_ptr<Network> makeNetwork();

}  // namespace tarvix::platform
