/*
 * Answers proxy queries from a config and an answer set by the test, and keeps a ledger of what it
 * hands out. Strings go out through one allocator that records each pointer, and sessions are
 * numbered ids; giving either back removes it from its set. Wrong calls are noted as misuse rather
 * than refused, so a test checks the ledger afterwards. One mutex guards this state and is
 * released while an answer is held back.
 */
#include "platform/fake/fake_proxy_resolver.h"

#include <cstring>

namespace tarvix::platform {

namespace {
std::u16string copyOf(const char16_t* s) { return s == nullptr ? u"" : std::u16string(s); }
}  // namespace

// Frees what was not given back, so stringsOut has to be read before this.
FakeProxyResolver::~FakeProxyResolver() {
  for (char16_t* s : strings_) delete[] s;
}

// Null text gives a null pointer, while empty text gives a string holding just its terminator. For
// u"abc" it allocates four units, copies three and ends with 0. The caller gives the result back
// through releaseString.
char16_t* FakeProxyResolver::handOut(const std::optional<std::u16string>& text) {
  if (!text) return nullptr;
  auto* s = new char16_t[text->size() + 1];
  std::memcpy(s, text->data(), text->size() * sizeof(char16_t));
  s[text->size()] = 0;
  strings_.insert(s);
  ++handedOut_;
  return s;
}

Status FakeProxyResolver::currentUserConfig(const RequestContext& ctx, UserProxyConfig& config) {
  if (ctx.done()) return ctx.err();
  MutexLock lock(mu_);
  if (!config_.failure.ok()) return config_.failure;
  config.autoDetect = config_.autoDetect;
  config.pac = handOut(config_.pac);
  config.proxy = handOut(config_.proxy);
  config.bypass = handOut(config_.bypass);
  return Status();
}

StatusOr<ProxySession> FakeProxyResolver::open(const char16_t* agent, uint32_t accessType,
                                               const char16_t* proxyName,
                                               const char16_t* proxyBypass, uint32_t flags) {
  MutexLock lock(mu_);
  if (copyOf(agent) != u"Tarvix" || accessType != kAccessNoProxy || proxyName != nullptr ||
      proxyBypass != nullptr || flags != 0) {
    misuse_.push_back("open with unexpected arguments");
  }
  if (!answer_.openFailure.ok()) return answer_.openFailure;
  // Ids start at 1 and are not reused, so a second close is caught even after later opens.
  const uintptr_t id = nextSession_++;
  sessions_.insert(id);
  return reinterpret_cast<ProxySession>(id);
}

Status FakeProxyResolver::proxyForUrl(ProxySession session, const char16_t* url,
                                      const ProxyOptions& options, ProxyInfo& info) {
  std::shared_future<void> gate;
  {
    MutexLock lock(mu_);
    if (sessions_.count(reinterpret_cast<uintptr_t>(session)) == 0) {
      misuse_.push_back("evaluation on a session that is not open");
    }
    Call call;
    call.url = copyOf(url);
    call.flags = options.flags;
    call.autoDetect = options.autoDetect;
    if (options.pac != nullptr) call.pac = std::u16string(options.pac);
    call.reservedZero =
        options.reserved == nullptr && options.reservedNumber == 0 && options.autoLogin == 0;
    // Recorded before the wait, so a test can see in calls() that an evaluation has begun.
    calls_.push_back(std::move(call));
    gate = answer_.gate;
  }
  if (gate.valid()) gate.wait();
  MutexLock lock(mu_);
  // Read only after the wait: an answer set meanwhile decides the result, though the gate waited
  // on was the earlier one.
  if (!answer_.failure.ok()) return answer_.failure;
  info.accessType = answer_.accessType;
  info.proxy = handOut(answer_.proxy);
  info.bypass = handOut(answer_.bypass);
  return Status();
}

void FakeProxyResolver::close(ProxySession session) {
  MutexLock lock(mu_);
  if (sessions_.erase(reinterpret_cast<uintptr_t>(session)) == 0) {
    misuse_.push_back("close of a session that is not open");
  }
}

void FakeProxyResolver::releaseString(char16_t* text) {
  MutexLock lock(mu_);
  // An unknown pointer, null included, is noted but not deleted; deleting a string given back
  // twice would corrupt the heap.
  if (strings_.erase(text) == 0) {
    misuse_.push_back("release of a string that is not out");
    return;
  }
  delete[] text;
}

void FakeProxyResolver::setConfig(Config config) {
  MutexLock lock(mu_);
  config_ = std::move(config);
}

void FakeProxyResolver::setAnswer(Answer answer) {
  MutexLock lock(mu_);
  answer_ = std::move(answer);
}

size_t FakeProxyResolver::stringsOut() const {
  MutexLock lock(mu_);
  return strings_.size();
}

size_t FakeProxyResolver::sessionsOut() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

size_t FakeProxyResolver::stringsHandedOut() const {
  MutexLock lock(mu_);
  return handedOut_;
}

std::vector<std::string> FakeProxyResolver::misuse() const {
  MutexLock lock(mu_);
  return misuse_;
}

std::vector<FakeProxyResolver::Call> FakeProxyResolver::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

}  // namespace tarvix::platform
