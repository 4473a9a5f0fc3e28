// What the client adds to a probe's reply: one implementation per platform
// (probe_explain_openssl.cc, probe_explain_windows.cc).
#pragma once

#include <string>

#include "client/options.h"
#include "client/progress.h"
#include "wire/records.h"

namespace tarvix::client {

// For a successful probe: where each verified chain's root comes from (a
// root the system ships or one added on this machine), one "root:" line per
// distinct root.
std::string explainAnchors(const Reply& reply);

// For a probe that failed with native_tls_error: the client's own look at
// what the origin presents (`reply`'s peer certificates, or a connection of
// its own) and why it does not verify. `progress` shows what the client
// waits for meanwhile.
std::string explainFailure(const Command& command, const Reply& reply, Progress& progress);

}  // namespace tarvix::client
