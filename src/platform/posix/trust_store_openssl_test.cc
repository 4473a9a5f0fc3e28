#include "platform/posix/trust_store_openssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "peers/pki.h"
#include "platform/fake/scratch_dir.h"

namespace tarvix::platform {
namespace {

int anchors(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One store for all handshakes while the locations stay as they are; a new
// one as soon as the file's content, the file's name or the directory change.
TEST(TrustStore, SharedUntilTheLocationsChange) {
  const std::string caPem = readAll(peers::TestPki::shared().ca().cert);
  ASSERT_FALSE(caPem.empty());
  testing::ScratchDir dir;
  dir.write("a.pem", "");
  dir.write("b.pem", caPem);
  std::filesystem::create_directory(dir / "certs");
  // The process's other tests trust the test authority alone again afterwards.
  struct RestoreTrust {
    ~RestoreTrust() {
      for (const auto& [name, value] : peers::TestPki::shared().trustEnv()) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
  } restore;
  ::setenv("SSL_CERT_FILE", (dir / "a.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  const RequestContext ctx = RequestContext::background();

  std::vector<TrustStoreRef> held;  // Kept, so that no two stores share an address.
  const auto next = [&] {
    StatusOr<TrustStoreRef> store = trustStore(ctx);
    EXPECT_TRUE(store.ok()) << store.status().message();
    held.push_back(std::move(store).value());
    return held.back().get();
  };
  X509_STORE* const empty = next();
  EXPECT_EQ(anchors(empty), 0);
  EXPECT_EQ(next(), empty);

  dir.write("a.pem", caPem);  // The same name, new content.
  X509_STORE* const rewritten = next();
  EXPECT_NE(rewritten, empty);
  EXPECT_EQ(anchors(rewritten), 1);
  EXPECT_EQ(next(), rewritten);

  ::setenv("SSL_CERT_FILE", (dir / "b.pem").c_str(), 1);  // Another name.
  X509_STORE* const renamed = next();
  EXPECT_NE(renamed, rewritten);
  EXPECT_EQ(anchors(renamed), 1);

  dir.write("certs/extra", "");  // The directory changed.
  X509_STORE* const redirected = next();
  EXPECT_NE(redirected, renamed);
  EXPECT_EQ(next(), redirected);

  // A context that has ended still gets a store that is ready.
  const RequestContext ended = ctx.withCancel();
  ended.cancel();
  StatusOr<TrustStoreRef> ready = trustStore(ended);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->get(), redirected);
}

// A load that does not end (a certificate file that is a FIFO nobody writes)
// holds no caller past its own deadline, the first caller included.
TEST(TrustStore, CallersWaitForALoadOnlyWithinTheirDeadline) {
  testing::ScratchDir dir;
  const std::string fifo = (dir / "bundle.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "certs");
  struct RestoreTrust {
    ~RestoreTrust() {
      for (const auto& [name, value] : peers::TestPki::shared().trustEnv()) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
  } restore;
  ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);

  const auto start = std::chrono::steady_clock::now();
  const RequestContext first =
      RequestContext::background().withTimeout(std::chrono::milliseconds(300));
  StatusOr<TrustStoreRef> store = trustStore(first);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.status().message(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  const RequestContext cancelled = RequestContext::background().withCancel();
  cancelled.cancel();
  store = trustStore(cancelled);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.status().message(), "context canceled");

  // The file ends: the load finishes, and callers get the store.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  store = trustStore(RequestContext::background());
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_EQ(anchors(store->get()), 0);
}

}  // namespace
}  // namespace tarvix::platform
