// The Windows network facility where it has no counterpart elsewhere: the
// order in which certificates taken from SChannel's store are reported. (Its
// TLS client and lookups keep the contract in network_contract_test.cc.)
#include "platform/windows/network_windows.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "platform/windows/tls_schannel.h"

namespace tarvix::platform {
namespace {

TEST(WindowsNetworkTest, CertificatesFromTheStoreAreOrderedAsServersAreAskedToSendThem) {
  testing::TlsPeers& peers = testing::tlsPeers();
  if (!peers.unavailable().empty()) GTEST_SKIP() << peers.unavailable();
  auto der = [&](const std::string& name) { return peers.der(name); };
  const std::string notACertificate = "not a certificate";
  const struct {
    const char* label;
    std::string leaf;
    std::vector<std::string> others;
    std::vector<std::string> ordered;
  } kCases[] = {
      {"leaf alone", der("chained"), {}, {der("chained")}},
      {"chain scrambled, a stranger first",
       der("chained"),
       {der("ca"), der("unrelated"), der("inter")},
       {der("chained"), der("inter"), der("ca"), der("unrelated")}},
      {"issuer missing: the rest as given",
       der("chained"),
       {der("unrelated"), der("ca")},
       {der("chained"), der("unrelated"), der("ca")}},
      // "leaf" bears the self-signed one's name as its subject.
      {"a self-signed leaf ends its chain at once",
       der("selfsigned"),
       {der("ca"), der("leaf")},
       {der("selfsigned"), der("ca"), der("leaf")}},
      {"what does not parse goes with the rest",
       der("chained"),
       {notACertificate, der("inter")},
       {der("chained"), der("inter"), notACertificate}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(orderAsSent(c.leaf, c.others), c.ordered) << c.label;
  }
}

}  // namespace
}  // namespace tarvix::platform
