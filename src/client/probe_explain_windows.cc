// The explanations of a probe's result in the Windows client. The client's
// own re-check of a chain that did not verify, and the origin of a verified
// chain's root, are not part of this build yet: it says so instead.
#include "client/probe_explain.h"

namespace tarvix::client {

std::string explainAnchors(const Reply&) { return {}; }

std::string explainFailure(const Command&, Progress&) {
  return "re-check:  not available on this platform: this build of tarvix-client does not "
         "connect to the origin itself to say why the certificates did not verify\n";
}

}  // namespace tarvix::client
