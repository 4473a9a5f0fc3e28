#include "platform/tls_wire.h"

#include <cstdint>

namespace tarvix::platform {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kCertificateMessage = 11;
// A handshake message never exceeds 2^24 bytes; what goes past that (plus a
// record) is not a handshake this class follows.
constexpr size_t kMaxBuffered = (size_t{1} << 24) + 4 + 5 + 16384;

size_t be(std::string_view s, size_t at, size_t n) {
  size_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The certificate_list of a TLS 1.2 Certificate message body.
std::optional<std::vector<std::string>> parseCertificateList(std::string_view body) {
  if (body.size() < 3 || be(body, 0, 3) != body.size() - 3) return std::nullopt;
  std::vector<std::string> out;
  for (size_t at = 3; at < body.size();) {
    if (body.size() - at < 3) return std::nullopt;
    const size_t len = be(body, at, 3);
    at += 3;
    if (len == 0 || body.size() - at < len) return std::nullopt;
    out.emplace_back(body.substr(at, len));
    at += len;
  }
  return out;
}

}  // namespace

void ServerCertificateSniffer::feed(std::string_view bytes) {
  if (stopped_) return;
  records_.append(bytes);
  size_t at = 0;
  while (!stopped_ && records_.size() - at >= 5) {
    const size_t len = be(records_, at + 3, 2);
    if (records_.size() - at - 5 < len) break;
    if (static_cast<uint8_t>(records_[at]) != kHandshakeRecord) {
      stopped_ = true;
      break;
    }
    handshake_.append(records_, at + 5, len);
    at += 5 + len;
    parseMessages();
  }
  records_.erase(0, at);
  if (records_.size() > kMaxBuffered || handshake_.size() > kMaxBuffered) stopped_ = true;
  if (stopped_) {
    records_.clear();
    handshake_.clear();
  }
}

void ServerCertificateSniffer::parseMessages() {
  while (!stopped_ && handshake_.size() >= 4) {
    const size_t len = be(handshake_, 1, 3);
    if (handshake_.size() - 4 < len) return;
    if (static_cast<uint8_t>(handshake_[0]) == kCertificateMessage) {
      certificates_ = parseCertificateList(std::string_view(handshake_).substr(4, len));
      stopped_ = true;
      return;
    }
    handshake_.erase(0, 4 + len);
  }
}

}  // namespace tarvix::platform
