// Reading the server's certificates off the wire: in TLS 1.2 the Certificate
// message travels in the clear, so the bytes a client receives show exactly
// which certificates the server sent and in which order, whatever its TLS
// library reports. (TLS 1.3 encrypts the message; nothing is found then.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::platform {

// Follows the server's side of a handshake, fed the received bytes in order.
// Stops at the first record that is not a handshake record in the clear
// (ChangeCipherSpec, an alert, encrypted data) and after the Certificate
// message. Thread-compatible.
class ServerCertificateSniffer {
 public:
  void feed(std::string_view bytes);
  // The certificates (DER) of the server's Certificate message in the order
  // sent, once the whole message has arrived and parsed; nullopt before, when
  // the message is malformed, and when it was never in the clear.
  const std::optional<std::vector<std::string>>& certificates() const { return certificates_; }

 private:
  void parseMessages();

  bool stopped_ = false;
  std::string records_;    // bytes of records not yet complete
  std::string handshake_;  // handshake bytes of messages not yet complete
  std::optional<std::vector<std::string>> certificates_;
};

}  // namespace tarvix::platform
