// Running a PAC script: a fresh engine heap with a bounded allocator, the
// PAC helper functions, the script, and one call of FindProxyForURLEx when
// the script defines it, else FindProxyForURL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/posix/pac_protocol.h"

namespace tarvix::pachelper {

// Called when the engine meets an error it cannot recover from; must not
// return. Set once before any evaluation.
using FatalHandler = void (*)(const char* message);
void setFatalHandler(FatalHandler handler);

// While `trace` is set, evaluations record in it what the script called on
// the way (alert texts, the answers of dnsResolve, dnsResolveEx, myIpAddress
// and myIpAddressEx) and whether the engine refused the script's syntax; a
// diagnostic request sets it, the host's evaluations never do. Null ends it.
void setTrace(platform::pac::Diagnostics* trace);

// Compiles the PAC helper functions that every evaluation defines in its
// new heap; done by the first evaluation otherwise.
void preparePacFunctions();

// A new engine heap with the PAC helper functions defined and nothing else
// run in it, made ahead of the one evaluation that takes it. Null when the
// engine could not start.
struct PacEngine;
struct PacEngineDeleter {
  void operator()(PacEngine* engine) const;
};
using PacEngineHandle = std::unique_ptr<PacEngine, PacEngineDeleter>;
PacEngineHandle newPacEngine();

// The text the script's function returned for (url, host), run in `engine`
// (which is destroyed with the evaluation), or in a new one. Fails with the
// script's error, when the function is missing or returns no string, or when
// the heap would grow past heapBytes.
StatusOr<std::string> runPacScript(PacEngineHandle engine, std::string_view script,
                                   std::string_view url, std::string_view host, uint64_t heapBytes);
StatusOr<std::string> runPacScript(std::string_view script, std::string_view url,
                                   std::string_view host, uint64_t heapBytes);

// The natives behind the helper functions, exposed for tests of the helper.
std::string firstLocalAddress();  // myIpAddress
std::string sortAddressList(std::string_view list, bool& ok);
bool addressInPrefix(std::string_view address, std::string_view prefix);

}  // namespace tarvix::pachelper
