// Name resolution with c-ares that gives up as soon as a RequestContext ends.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/request_context.h"
#include "base/status.h"
#include "platform/posix/context_wakeup.h"

namespace tarvix::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves `host` (a DNS name, or an IP literal without brackets, which is
// returned as is) into addresses for TCP `port`, in the resolver's order.
// `dnsServers`, when not empty, replaces the system's name servers
// ("ip:port,ip:port"); `resolverConfig`, when not empty, is read instead of
// /etc/resolv.conf. Every lookup uses the configuration as the files hold it
// now: a configuration read before is used again only while its files are
// unchanged. Ends at once with the context's error when `ctx` is cancelled or
// its deadline passes (`wakeup`, made for `ctx`, wakes its waits). Safe for
// concurrent use.
StatusOr<std::vector<SocketAddress>> resolveHost(const RequestContext& ctx,
                                                 const ContextWakeup& wakeup,
                                                 const std::string& host, uint16_t port,
                                                 const std::string& dnsServers,
                                                 const std::string& resolverConfig = "");

// The address of an IP literal (IPv6 without brackets); false for a name.
bool parseIpLiteral(const std::string& host, uint16_t port, SocketAddress& out);

}  // namespace tarvix::platform
