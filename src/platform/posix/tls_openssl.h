// The TLS client handshake with OpenSSL over any Conn.
#pragma once

#include <memory>

#include "platform/network.h"

namespace tarvix::platform {

// See Network::handshake. A fresh OpenSSL context is made for every call, so
// nothing is kept between handshakes but the trust anchors, which every
// context shares read-only (trust_store_openssl.h). Safe for concurrent use.
TlsResult opensslHandshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                           const TlsSettings& settings);

}  // namespace tarvix::platform
