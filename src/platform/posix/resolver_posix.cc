#include "platform/posix/resolver_posix.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/mutex.h"
#include "platform/posix/context_wakeup.h"
#include "platform/posix/posix_error.h"

namespace tarvix::platform {
namespace {

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SocketAddress> addresses;
};

void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addrlen <= 0 || static_cast<size_t>(n->ai_addrlen) > sizeof(sockaddr_storage)) {
      continue;
    }
    SocketAddress a;
    std::memcpy(&a.storage, n->ai_addr, static_cast<size_t>(n->ai_addrlen));
    a.length = static_cast<socklen_t>(n->ai_addrlen);
    lookup->addresses.push_back(a);
  }
  ares_freeaddrinfo(result);
}

// What a channel's configuration is read from now: the files c-ares reads
// when a channel is made (with each file's identity, size and times, or the
// failure to find it), the environment variables it reads, the host name it
// derives a default search domain from, and the caller's name servers. Two
// equal stamps mean a channel made for one is what a fresh channel would be
// for the other. A file rewritten in place with the same size within one tick
// of the file system's clock keeps its stamp; every other change shows.
std::string configStamp(const std::string& dnsServers, const std::string& resolverConfig) {
  std::string stamp = dnsServers;
  const char* resolvConf = resolverConfig.empty() ? "/etc/resolv.conf" : resolverConfig.c_str();
  for (const char* path : {resolvConf, "/etc/nsswitch.conf", "/etc/host.conf", "/etc/svc.conf"}) {
    struct stat st {};
    stamp += '\n';
    stamp += path;
    if (::stat(path, &st) != 0) {
      stamp += " -" + std::to_string(errno);
      continue;
    }
    stamp += " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
             std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec);
  }
  for (const char* name : {"LOCALDOMAIN", "RES_OPTIONS"}) {
    const char* value = ::getenv(name);
    stamp += '\n';
    stamp += value != nullptr ? std::string("=") + value : std::string("-");
  }
  utsname host{};
  if (::uname(&host) == 0) {
    stamp += '\n';
    stamp += host.nodename;
  }
  return stamp;
}

void destroyChannel(ares_channel channel) {
  if (channel != nullptr) ares_destroy(channel);
}

// Idle channels kept between lookups, each with the stamp it was made for,
// so that a lookup reads the resolver's files again only when they changed.
// An idle channel has no query and no open socket (c-ares closes its sockets
// when its last query ends); what it keeps is the parsed configuration.
class ChannelPool {
 public:
  // An idle channel made for `stamp`, or null. Channels made for another
  // stamp are out of date: they are destroyed.
  ares_channel take(const std::string& stamp) {
    std::vector<ares_channel> stale;
    ares_channel found = nullptr;
    {
      MutexLock lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->first != stamp) {
          stale.push_back(it->second);
          it = idle_.erase(it);
        } else if (found == nullptr) {
          found = it->second;
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (ares_channel c : stale) destroyChannel(c);
    return found;
  }

  // Keeps an idle channel, or destroys it when enough are kept.
  void give(std::string stamp, ares_channel channel) {
    {
      MutexLock lock(mu_);
      if (idle_.size() < kKept) {
        idle_.emplace_back(std::move(stamp), channel);
        return;
      }
    }
    destroyChannel(channel);
  }

 private:
  static constexpr size_t kKept = 8;  // One per worker.
  Mutex mu_;
  std::vector<std::pair<std::string, ares_channel>> idle_ GUARDED_BY(mu_);
};

ChannelPool& channels() {
  static ChannelPool* const pool = new ChannelPool();  // Never destroyed.
  return *pool;
}

// A channel for one lookup: destroyed with its object unless kept.
class Channel {
 public:
  ~Channel() { destroyChannel(channel_); }
  ares_channel* out() { return &channel_; }
  ares_channel get() const { return channel_; }
  ares_channel release() { return std::exchange(channel_, nullptr); }

 private:
  ares_channel channel_ = nullptr;
};

Status aresError(const std::string& host, int code) {
  return Status::error("lookup " + host + ": " + ares_strerror(code));
}

}  // namespace

bool parseIpLiteral(const std::string& host, uint16_t port, SocketAddress& out) {
  out = SocketAddress();
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return true;
  }
  out = SocketAddress();
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

StatusOr<std::vector<SocketAddress>> resolveHost(const RequestContext& ctx,
                                                 const ContextWakeup& wakeup,
                                                 const std::string& host, uint16_t port,
                                                 const std::string& dnsServers,
                                                 const std::string& resolverConfig) {
  if (Status s = ctx.err(); !s.ok()) return s;
  SocketAddress literal;
  if (parseIpLiteral(host, port, literal)) return std::vector<SocketAddress>{literal};

  static std::once_flag initialised;
  static int initStatus = ARES_SUCCESS;
  std::call_once(initialised, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return aresError(host, initStatus);

  // The lookup outlives the channel: destroying the channel completes it.
  Lookup lookup;
  Channel channel;
  std::string stamp = configStamp(dnsServers, resolverConfig);
  *channel.out() = channels().take(stamp);
  if (channel.get() == nullptr) {
    ares_options options{};
    int mask = 0;
    std::string path = resolverConfig;
    if (!path.empty()) {
      options.resolvconf_path = path.data();
      mask |= ARES_OPT_RESOLVCONF;
    }
    int rc = ares_init_options(channel.out(), &options, mask);
    if (rc != ARES_SUCCESS) return aresError(host, rc);
    if (!dnsServers.empty()) {
      rc = ares_set_servers_ports_csv(channel.get(), dnsServers.c_str());
      if (rc != ARES_SUCCESS) return aresError(host, rc);
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  ares_getaddrinfo(channel.get(), host.c_str(), service.c_str(), &hints, onAddrinfo, &lookup);

  while (!lookup.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.get(), sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{sockets[i], events, 0};
    }
    fds[count] = pollfd{wakeup.fd(), POLLIN, 0};
    timeval tv{};
    int timeoutMs = wakeup.pollTimeoutMs();
    if (timeval* next = ares_timeout(channel.get(), nullptr, &tv); next != nullptr) {
      const int aresMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
      timeoutMs = timeoutMs < 0 ? aresMs : std::min(timeoutMs, aresMs);
    }
    const int ready = ::poll(fds, count + 1, timeoutMs);
    if (ready < 0 && errno != EINTR) return posixError(errno);
    if (ctx.done()) return ctx.err();
    if (ready <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & (POLLOUT | POLLERR)) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  // The lookup has ended and left nothing behind in the channel.
  channels().give(std::move(stamp), channel.release());
  if (lookup.status != ARES_SUCCESS) return aresError(host, lookup.status);
  if (lookup.addresses.empty()) return aresError(host, ARES_ENODATA);
  return std::move(lookup.addresses);
}

}  // namespace tarvix::platform
