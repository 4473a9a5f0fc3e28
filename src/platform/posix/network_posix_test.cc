// The POSIX network facility where it has no counterpart elsewhere: its
// resolver's configuration file. (Its TLS client and lookups keep the
// contract in network_contract_test.cc.)
#include "platform/posix/network_posix.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "peers/loopback.h"
#include "peers/name_servers.h"

namespace tarvix::platform {
namespace {

// The resolver's configuration is kept between lookups only while its file is
// unchanged: a lookup after the file changed follows the new file.
TEST(PosixNetworkTest, EachLookupFollowsTheResolverConfigurationAsItIsNow) {
  peers::LoopbackServer server("127.0.0.1");
  const std::string port = std::to_string(server.port());
  peers::LoopbackNameServer dns("www.second.test", {"127.0.0.1"});
  char dir[] = "/tmp/tarvix-resolver-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  const auto search = [&](const std::string& domain) {
    std::ofstream(conf, std::ios::trunc) << "search " << domain << "\n";
  };
  std::unique_ptr<Network> net = makePosixNetwork({dns.address(), conf});
  for (const auto& [domain, resolves] : std::vector<std::pair<std::string, bool>>{
           {"first.test", false}, {"second.test", true}, {"first.test", false}}) {
    search(domain);
    StatusOr<std::unique_ptr<Conn>> conn = net->dial(RequestContext::background(), "www:" + port);
    EXPECT_EQ(conn.ok(), resolves) << domain << ": " << conn.status().message();
  }
  ::unlink(conf.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tarvix::platform
