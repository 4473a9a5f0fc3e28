#include "client/render.h"

#include <vector>

#include "base/base64.h"
#include "client/certificate.h"
#include "json/reader.h"

namespace tarvix::client {
namespace {

constexpr struct {
  std::string_view gap;
  std::string_view meaning;
} kGapMeanings[] = {
    {"native_capacity", "the host's own limits were reached"},
    {"native_target_denied",
     "the request's own policy does not allow this probe (scopes, origin or time budget)"},
    {"native_route_unavailable",
     "no usable route to the origin (invalid route policy, route resolution failed, or the "
     "connection through the proxy failed)"},
    {"native_proxy_auth", "the proxy demands authentication (407)"},
    {"native_tls_error",
     "no TLS connection with the origin (the direct connection or the TLS handshake failed)"},
};

bool decodeTextLists(json::Reader& r, std::vector<std::vector<std::string>>& out) {
  if (r.skipNull()) {
    out.clear();
    return true;
  }
  if (!r.beginArray()) return false;
  out.clear();
  json::Reader::Iter it;
  while (r.nextElement(it)) {
    out.emplace_back();
    if (!json::decodeTextList(r, out.back())) return false;
  }
  return it.done;
}

void appendCertificate(std::string& out, size_t index, const std::string& text, int64_t now) {
  const std::string pad = "      ";
  out += "  [" + std::to_string(index) + "] ";
  std::string der;
  if (!base64Decode(text, der)) {
    out += "(not base64 text)\n";
    return;
  }
  StatusOr<CertificateInfo> info = describeCertificate(der, now);
  if (!info.ok()) {
    out += "(" + info.status().message() + ", " + std::to_string(der.size()) + " bytes)\n";
    return;
  }
  out += "subject: " + info->subject + "\n";
  out += pad + "issuer:  " + info->issuer + "\n";
  std::string left;
  if (info->notYetValid) {
    left = "not yet valid";
  } else if (info->daysLeft < 0) {
    left = "EXPIRED " + std::to_string(-info->daysLeft) + " days ago";
  } else {
    left = std::to_string(info->daysLeft) + (info->daysLeft == 1 ? " day left" : " days left");
  }
  out += pad + "valid:   " + info->notBefore + " to " + info->notAfter + " (" + left + ")\n";
  out += pad + "key:     " + info->keyType + ", " + std::to_string(info->keyBits) + " bits\n";
  out += pad + "sha256:  " + info->sha256 + "\n";
}

void appendList(std::string& out, const std::vector<std::string>& certs, int64_t now) {
  for (size_t i = 0; i < certs.size(); ++i) appendCertificate(out, i, certs[i], now);
}

std::string routeLine(const Command& c) {
  std::string line = "route:     " + c.route;
  if (c.route == "direct") line += " (connect to the origin without a proxy)";
  if (c.route == "fixed") {
    line += c.proxyUrl.empty() ? " without a proxy URL" : " through proxy " + c.proxyUrl;
    if (c.allowDirect) line += " (direct allowed)";
  }
  if (c.route == "pac") {
    line += " with the script " + c.pacUrl;
    if (c.allowDirect) line += " (direct allowed)";
    line += "; the reply does not say which proxy the script chose";
  }
  if (c.route == "system") {
    line += " (this user's proxy settings";
    if (c.allowDirect) line += ", direct allowed";
    line += "); the reply does not say which proxy was used";
  }
  return line + "\n";
}

std::string renderProbe(const Command& c, const Reply& reply, int64_t now) {
  std::string out = "probe of " + c.origin + "\n" + routeLine(c);
  if (reply.OK) {
    out += "result:    ok, " + (reply.Protocol.empty() ? "protocol not reported" : reply.Protocol) +
           "\n";
  } else {
    out += "result:    FAILED";
    if (!reply.Gap.empty()) out += ", " + reply.Gap;
    out += "\n";
    if (std::string_view meaning = gapMeaning(reply.Gap); !meaning.empty()) {
      out += "           " + std::string(meaning) + "\n";
    }
    if (!reply.Message.empty()) out += "message:   " + reply.Message + "\n";
  }
  if (!reply.OK && !reply.Peer.empty()) {
    out +=
        "The certificate chain did NOT verify: the server presented the certificates below, "
        "but they failed verification against this machine's trust store (untrusted issuer, "
        "expired or not yet valid, or a name that does not match the origin).\n";
  }
  if (reply.OK && reply.Peer.empty()) {
    out += "The server's certificates were not listed (a certificate over the size limit).\n";
  }
  if (!reply.Peer.empty()) {
    out +=
        "certificates presented by the server (peer, " + std::to_string(reply.Peer.size()) + "):\n";
    appendList(out, reply.Peer, now);
  }
  if (reply.OK && reply.VerifiedPaths.empty()) {
    out += "no verified chain listed (every chain was over the size limits)\n";
  }
  for (size_t i = 0; i < reply.VerifiedPaths.size(); ++i) {
    out += "verified chain " + std::to_string(i + 1) + " of " +
           std::to_string(reply.VerifiedPaths.size()) + " (leaf first, trust anchor last):\n";
    appendList(out, reply.VerifiedPaths[i], now);
  }
  return out;
}

}  // namespace

std::string_view gapMeaning(std::string_view gap) {
  for (const auto& g : kGapMeanings) {
    if (g.gap == gap) return g.meaning;
  }
  return {};
}

Status decodeReply(std::string_view body, Reply& out) {
  const bool ok = json::decodeDocument(body, [&](json::Reader& r) {
    return json::decodeRecord(
        r,
        {"deviceId", "version", "id", "ok", "gap", "message", "peer", "verifiedPaths", "protocol"},
        false, [&](size_t field, json::Reader& fr) {
          switch (field) {
            case 0:
              return json::decodeText(fr, out.DeviceID);
            case 1:
              return json::decodeInt64(fr, out.Version);
            case 2:
              return json::decodeText(fr, out.ID);
            case 3:
              return json::decodeBool(fr, out.OK);
            case 4:
              return json::decodeText(fr, out.Gap);
            case 5:
              return json::decodeText(fr, out.Message);
            case 6:
              return json::decodeTextList(fr, out.Peer);
            case 7:
              return decodeTextLists(fr, out.VerifiedPaths);
            default:
              return json::decodeText(fr, out.Protocol);
          }
        });
  });
  if (!ok) return Status::error("the host's reply is not a reply record");
  return Status();
}

std::string renderReply(const Command& c, const Reply& reply, int64_t now) {
  if (c.op == "probe") return renderProbe(c, reply, now);
  std::string out;
  if (c.op == "status") {
    out += std::string("status:    ") + (reply.OK ? "ok" : "FAILED") + "\n";
    if (!reply.Gap.empty()) out += "gap:       " + reply.Gap + "\n";
    if (!reply.Message.empty()) out += "message:   " + reply.Message + "\n";
    out += "identity:  " +
           (reply.DeviceID.empty() ? std::string("none installed (run tarvix-host "
                                                 "--initialize-device-id as the installer)")
                                   : reply.DeviceID) +
           "\n";
    return out;
  }
  out += "append to " + (c.dir.empty() ? std::string("Tarvix/Reports") : c.dir) + "/" + c.file +
         " under the local application data folder\n";
  if (reply.OK) {
    out += "result:    ok, the batch is stored (a batch already stored is not written again)\n";
  } else {
    out += "result:    FAILED\n";
    if (!reply.Gap.empty()) out += "gap:       " + reply.Gap + "\n";
    if (!reply.Message.empty()) out += "message:   " + reply.Message + "\n";
  }
  return out;
}

}  // namespace tarvix::client
