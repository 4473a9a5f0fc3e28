#include "client/trust_anchor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "peers/pki.h"
#include "peers/process.h"

namespace tarvix::client {
namespace {

namespace fs = std::filesystem;

// A Debian-like trust store in a temporary directory: the package's roots
// and its selection list, a local addition, a root put into the certificate
// directory by hand, and the bundle file built from them.
class TrustAnchorLayout : public ::testing::Test {
 protected:
  TrustAnchorLayout() {
    char tmpl[] = "/tmp/tarvix-anchor-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* name : {"shipped", "deselected", "local", "byhand", "bundleonly", "env",
                             "nowhere", "localder", "trustsettings"}) {
      fs::create_directories(root_ + "/ca-" + name);
      cas_[name] =
          std::make_unique<peers::TestPki>(root_ + "/ca-" + name, std::string("Root ") + name);
    }
    fs::create_directories(root_ + "/share/mozilla");
    fs::create_directories(root_ + "/local/corp");
    fs::create_directories(root_ + "/certs");
    fs::copy_file(pem("shipped"), root_ + "/share/mozilla/Shipped.crt");
    fs::copy_file(pem("deselected"), root_ + "/share/mozilla/Deselected.crt");
    std::ofstream(root_ + "/ca-certificates.conf")
        << "# comment\nmozilla/Shipped.crt\n!mozilla/Deselected.crt\n";
    fs::copy_file(pem("local"), root_ + "/local/corp/Proxy.crt");
    fs::create_symlink(root_ + "/share/mozilla/Shipped.crt", root_ + "/certs/Shipped.pem");
    fs::create_symlink(root_ + "/local/corp/Proxy.crt", root_ + "/certs/Proxy.pem");
    fs::copy_file(pem("byhand"), root_ + "/certs/ByHand.pem");
    // A local addition in DER, and a root with trust settings after it
    // ("TRUSTED CERTIFICATE"), as openssl writes them.
    std::ofstream(root_ + "/local/corp/Der.crt", std::ios::binary) << der("localder");
    EXPECT_EQ(peers::runCommand({"openssl", "x509", "-in", pem("trustsettings"), "-trustout",
                                 "-addtrust", "serverAuth", "-out", root_ + "/certs/Trusted.pem"},
                                root_ + "/openssl.log"),
              0);
    fs::create_symlink("ByHand.pem", root_ + "/certs/0a1b2c3d.0");
    std::ofstream bundle(root_ + "/certs/ca-certificates.crt");
    for (const char* name : {"shipped", "local", "byhand", "bundleonly"}) {
      bundle << peers::readFile(pem(name));
    }
    bundle.close();
    paths_.shippedList = root_ + "/ca-certificates.conf";
    paths_.shippedDir = root_ + "/share";
    paths_.localDir = root_ + "/local";
    paths_.certDir = root_ + "/certs";
    paths_.certFile = root_ + "/certs/ca-certificates.crt";
  }
  ~TrustAnchorLayout() override { fs::remove_all(root_); }

  std::string pem(const std::string& name) { return cas_.at(name)->ca().cert; }
  const std::string& der(const std::string& name) { return cas_.at(name)->ca().der; }

  std::string root_;
  std::map<std::string, std::unique_ptr<peers::TestPki>> cas_;
  TrustPaths paths_;
};

TEST_F(TrustAnchorLayout, ShippedRootsAreToldFromLocalAdditions) {
  const struct {
    const char* ca;
    AnchorSource source;
    std::string file;
    std::string detailStart;
  } kCases[] = {
      {"shipped", AnchorSource::kShipped, "/share/mozilla/Shipped.crt",
       "a root the system ships (" + root_ + "/share/mozilla/Shipped.crt, selected in "},
      {"local", AnchorSource::kLocal, "/local/corp/Proxy.crt",
       "a root added on this machine (" + root_ +
           "/local/corp/Proxy.crt), not one the system "
           "ships: an added root is the usual mark of a TLS-inspecting proxy"},
      {"byhand", AnchorSource::kLocal, "/certs/ByHand.pem",
       "a root added on this machine: " + root_ + "/certs/ByHand.pem was put into " + root_ +
           "/certs by hand, it is not from the ca-certificates bundle;"},
      {"bundleonly", AnchorSource::kLocal, "/certs/ca-certificates.crt",
       "a root added on this machine: in " + root_ +
           "/certs/ca-certificates.crt but in none of the files it is built from;"},
      {"localder", AnchorSource::kLocal, "/local/corp/Der.crt",
       "a root added on this machine (" + root_ + "/local/corp/Der.crt)"},
      {"trustsettings", AnchorSource::kLocal, "/certs/Trusted.pem",
       "a root added on this machine: " + root_ + "/certs/Trusted.pem was put into"},
      // Deselected in the list: no longer a root the system ships.
      {"deselected", AnchorSource::kUnknown, "", "found in none of the trust store's files"},
      {"nowhere", AnchorSource::kUnknown, "", "found in none of the trust store's files"},
  };
  for (const auto& c : kCases) {
    const AnchorOrigin o = classifyAnchor(der(c.ca), paths_);
    EXPECT_EQ(static_cast<int>(o.source), static_cast<int>(c.source)) << c.ca << ": " << o.detail;
    EXPECT_EQ(o.file, c.file.empty() ? "" : root_ + c.file) << c.ca;
    EXPECT_EQ(o.detail.rfind(c.detailStart, 0), 0u) << c.ca << ": " << o.detail;
  }
}

TEST_F(TrustAnchorLayout, AStoreNamedByTheEnvironmentIsNotTheSystems) {
  TrustPaths paths = paths_;
  paths.certFile = pem("env");
  paths.certDir = root_ + "/ca-env/empty";
  paths.fromEnvironment = true;
  AnchorOrigin o = classifyAnchor(der("env"), paths);
  EXPECT_EQ(o.source, AnchorSource::kLocal) << o.detail;
  EXPECT_EQ(o.file, pem("env"));
  EXPECT_EQ(o.detail.rfind("a root added on this machine: in the trust store named by the "
                           "environment (SSL_CERT_FILE=" +
                               pem("env") + ", SSL_CERT_DIR=",
                           0),
            0u)
      << o.detail;
  // A shipped root stays one, whatever the environment names.
  o = classifyAnchor(der("shipped"), paths);
  EXPECT_EQ(o.source, AnchorSource::kShipped) << o.detail;
}

}  // namespace
}  // namespace tarvix::client
