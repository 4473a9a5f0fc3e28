// The proxy services contract suite: what a test asks an implementation to
// be set up for, and how each platform's implementation is set up. The suite
// itself (proxy_resolver_contract_test.cc) runs against the fake and against
// the platform's own implementation.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "e2e/harness/pac_server.h"
#include "platform/proxy_resolver.h"

namespace tarvix::platform {

enum class Arrangement {
  kNothingConfigured,  // no user settings
  kStaticSettings,     // proxy "p:1", bypass "*.corp"
  kAnswersDirect,      // the script at pacUrl answers DIRECT
  kAnswersNamed,       // ... answers "PROXY p:1; DIRECT"
  kBadScript,          // the script at pacUrl does not compile
  kUnfetchable,        // pacUrl cannot be fetched
  kNoDetection,        // automatic detection finds nothing
};

struct Arranged {
  std::shared_ptr<ProxyResolver> services;
  std::string pacUrl;
  // Keeps the arrangement in place (settings written for the test).
  std::shared_ptr<void> hold;
  // Not empty: the arrangement cannot be made or shown here, and why.
  std::string skip;
  // The proxy list of the kAnswersNamed answer; empty: not known here (only
  // the proxy that the list assigns is checked).
  std::u16string namedList = u"PROXY p:1; DIRECT";
};

struct Implementation {
  const char* name;
  std::function<Arranged(Arrangement, const e2e::PacServer&)> arrange;
};

inline void PrintTo(const Implementation& i, std::ostream* os) { *os << i.name; }

// The platform's own implementation.
Implementation platformImplementation();

}  // namespace tarvix::platform
