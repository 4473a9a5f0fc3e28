#include "platform/posix/trust_store_openssl.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "base/mutex.h"

namespace tarvix::platform {
namespace {

// What the default locations are now: their paths and, for each, the file's
// identity, size and times (or the failure to find it).
std::string locationStamp() {
  const auto path = [](const char* envName, const char* fallback) {
    const char* value = ::secure_getenv(envName);
    return std::string(value != nullptr ? value : fallback);
  };
  const auto describe = [](const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p + " -" + std::to_string(errno) + "\n";
    return p + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec) + "\n";
  };
  std::string stamp =
      describe(path(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  // The directory setting is a list, like PATH.
  const std::string dirs = path(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    stamp += describe(dirs.substr(start, end - start));
    start = end + 1;
  }
  return stamp;
}

X509_STORE* loadStore() {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr && X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    store = nullptr;
  }
  return store;
}

class SharedStore {
 public:
  SharedStore() {
    // A load may still run on its own thread when the process exits: OpenSSL
    // must not tear itself down under it. This is the process's first call
    // into OpenSSL, which is when that choice is made.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }

  StatusOr<TrustStoreRef> get(const RequestContext& ctx) {
    const std::string want = locationStamp();
    // Registered before the lock is taken: on a cancelled context the
    // callback runs at once, and it takes the lock itself.
    RequestContext::Registration registration = ctx.onCancel([this] {
      MutexLock lock(mu_);
      changed_.notifyAll();
    });
    UniqueLock lock(mu_);
    for (;;) {
      if (!loading_ && stamp_ == want) {
        if (store_ == nullptr) return Status::error("tls: no trust store");
        X509_STORE_up_ref(store_);
        return TrustStoreRef(store_);
      }
      if (!loading_) {
        // The load runs on a thread of its own, which no caller's deadline
        // stops; every caller waits for it within its own time.
        loading_ = true;
        try {
          std::thread([this, want] {
            X509_STORE* fresh = loadStore();
            publish(want, fresh);
          }).detach();
        } catch (const std::system_error&) {
          lock.unlock();
          X509_STORE* fresh = loadStore();
          publish(want, fresh);
          lock.lock();
          continue;
        }
      }
      if (Status s = ctx.err(); !s.ok()) return s;
      if (const auto deadline = ctx.deadline()) {
        changed_.waitUntil(mu_, *deadline);
      } else {
        changed_.wait(mu_);
      }
    }
  }

 private:
  void publish(const std::string& stamp, X509_STORE* fresh) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (store_ != nullptr) X509_STORE_free(store_);
    store_ = fresh;
    stamp_ = stamp;
    loading_ = false;
    changed_.notifyAll();
  }

  Mutex mu_;
  CondVar changed_;
  bool loading_ GUARDED_BY(mu_) = false;
  std::string stamp_ GUARDED_BY(mu_);            // The locations store_ was loaded from.
  X509_STORE* store_ GUARDED_BY(mu_) = nullptr;  // Null when that load failed.
};

}  // namespace

StatusOr<TrustStoreRef> trustStore(const RequestContext& ctx) {
  static SharedStore* const shared = new SharedStore();  // Never destroyed.
  return shared->get(ctx);
}

}  // namespace tarvix::platform
