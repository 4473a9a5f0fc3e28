// The trust anchors that probe handshakes verify against: OpenSSL's default
// verify locations (SSL_CERT_FILE and SSL_CERT_DIR, else the build's
// defaults).
//
// Parsing the default certificate file costs tens of milliseconds of CPU, far
// more than the rest of a handshake's set-up. So one store is loaded when a
// handshake first needs it and then shared, read-only, by every handshake of
// the process until the locations change: each call compares the locations'
// paths and file identities and times with those of the loaded store, and a
// store whose files changed is loaded again. The load runs on a thread of its
// own, so that every caller, the first included, waits for it only within its
// own deadline. The store holds trust anchors only (those of the file, and
// those the directory lookup reads from the directory when a chain needs
// them); nothing learnt from a peer or a verification is kept in it.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>

#include "base/request_context.h"
#include "base/status.h"

namespace tarvix::platform {

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStoreRef = std::unique_ptr<X509_STORE, X509StoreFree>;

// A reference to the current store. While another call loads it, waits until
// it is loaded or `ctx` ends, whichever comes first. Safe for concurrent use.
StatusOr<TrustStoreRef> trustStore(const RequestContext& ctx);

}  // namespace tarvix::platform
