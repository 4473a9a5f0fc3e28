// Name resolution with c-ares that gives up as soon as a RequestContext ends.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/request_context.h"
#include "base/status.h"

namespace tarvix::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves `host` (a DNS name, or an IP literal without brackets, which is
// returned as is) into addresses for TCP `port`, in the resolver's order.
// `dnsServers`, when not empty, replaces the system's name servers
// ("ip:port,ip:port"). Ends at once with the context's error when `ctx` is
// cancelled or its deadline passes. Safe for concurrent use.
StatusOr<std::vector<SocketAddress>> resolveHost(const RequestContext& ctx, const std::string& host,
                                                 uint16_t port, const std::string& dnsServers);

// The address of an IP literal (IPv6 without brackets); false for a name.
bool parseIpLiteral(const std::string& host, uint16_t port, SocketAddress& out);

}  // namespace tarvix::platform
