// Proxy services for tests: answers set by the test, including what Linux
// never produces (other access types, null and over-long strings, code 12180
// on demand, answers held back until the test lets them go), and a ledger
// that shows every string given back once and every session closed once.
#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/proxy_resolver.h"

namespace tarvix::platform {

class FakeProxyResolver : public ProxyResolver {
 public:
  // What currentUserConfig hands out; a null optional is a null string.
  struct Config {
    Status failure;
    uint32_t autoDetect = 0;
    std::optional<std::u16string> pac, proxy, bypass;
  };
  // What open and proxyForUrl do.
  struct Answer {
    Status openFailure;
    Status failure;  // proxyForUrl fails with it when not OK
    uint32_t accessType = kAccessNoProxy;
    std::optional<std::u16string> proxy, bypass;
    // When valid, proxyForUrl waits for it before answering.
    std::shared_future<void> gate;
  };
  // One proxyForUrl call as seen.
  struct Call {
    std::u16string url;
    uint32_t flags = 0;
    uint32_t autoDetect = 0;
    std::optional<std::u16string> pac;
    bool reservedZero = false;
  };

  FakeProxyResolver() = default;
  explicit FakeProxyResolver(Answer answer) : answer_(std::move(answer)) {}
  ~FakeProxyResolver() override;

  Status currentUserConfig(const RequestContext& ctx, UserProxyConfig& config) override;
  StatusOr<ProxySession> open(const char16_t* agent, uint32_t accessType, const char16_t* proxyName,
                              const char16_t* proxyBypass, uint32_t flags) override;
  Status proxyForUrl(ProxySession session, const char16_t* url, const ProxyOptions& options,
                     ProxyInfo& info) override;
  void close(ProxySession session) override;
  void releaseString(char16_t* text) override;

  void setConfig(Config config);
  void setAnswer(Answer answer);

  // The ledger. Strings and sessions still out, and every misuse seen: a
  // string or session given back twice or never handed out, an open with
  // other arguments than agent "Tarvix", access type 1, no proxy, no bypass,
  // flags 0.
  size_t stringsOut() const;
  size_t sessionsOut() const;
  size_t stringsHandedOut() const;
  std::vector<std::string> misuse() const;
  std::vector<Call> calls() const;

 private:
  char16_t* handOut(const std::optional<std::u16string>& text) REQUIRES(mu_);

  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
  Answer answer_ GUARDED_BY(mu_);
  std::set<char16_t*> strings_ GUARDED_BY(mu_);
  std::set<uintptr_t> sessions_ GUARDED_BY(mu_);
  uintptr_t nextSession_ GUARDED_BY(mu_) = 1;
  size_t handedOut_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> misuse_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

}  // namespace tarvix::platform
