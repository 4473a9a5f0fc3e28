// The TLS client handshake with SChannel over any Conn.
#pragma once

#include <memory>

#include "platform/network.h"

namespace tarvix::platform {

// See Network::handshake. Every call acquires fresh credentials, so no
// session is resumed or kept for later. The server's certificate is verified
// here against the system's trust store (CertGetCertificateChain and the SSL
// chain policy), not by SChannel. Safe for concurrent use.
TlsResult schannelHandshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                            const TlsSettings& settings);

}  // namespace tarvix::platform
