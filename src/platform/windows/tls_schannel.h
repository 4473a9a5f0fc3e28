// The TLS client handshake with SChannel over any Conn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/network.h"

namespace tarvix::platform {

// See Network::handshake. Every call acquires fresh credentials, so no
// session is resumed or kept for later. The server's certificate is verified
// here against the system's trust store (CertGetCertificateChain and the SSL
// chain policy), not by SChannel. Safe for concurrent use.
TlsResult schannelHandshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                            const TlsSettings& settings);

// `leaf`, then `others` (DER) in the order a server is asked to send them:
// from the leaf on, each certificate followed by the one that issued it (the
// first such left), up to one that issued itself; then the certificates left,
// in their given order. Certificates that cannot be parsed go with the rest.
std::vector<std::string> orderAsSent(const std::string& leaf,
                                     const std::vector<std::string>& others);

}  // namespace tarvix::platform
