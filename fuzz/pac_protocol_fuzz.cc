// The messages between the host and its PAC helper: every decoder on any
// bytes. A message that decodes encodes back to the same bytes (requests,
// evaluation and diagnostic replies; a desktop reply may drop entries it
// cannot carry), and the reader of a stream finds the end of a message where
// the decoder does.
#include <string>

#include "platform/posix/pac_protocol.h"
#include "rules_fuzz.h"

namespace pac = tarvix::platform::pac;
using tarvix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > pac::kMaxMessageBytes + 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  tarvix::StatusOr<pac::Request> request = pac::decodeRequest(input);
  if (request.ok()) {
    require(pac::encodeRequest(*request) == input, "request did not round-trip", input);
  }
  tarvix::StatusOr<pac::EvaluateReply> reply = pac::decodeEvaluateReply(input);
  if (reply.ok()) {
    require(reply->ok || reply->code > 0, "failure without a code", input);
    require(pac::encodeEvaluateReply(*reply) == input, "reply did not round-trip", input);
  }
  tarvix::StatusOr<pac::DiagnosticReply> diagnostic = pac::decodeDiagnosticReply(input);
  if (diagnostic.ok()) {
    const pac::Diagnostics& d = diagnostic->diagnostics;
    require(d.alerts.size() <= pac::kMaxTraceEntries && d.calls.size() <= pac::kMaxTraceEntries,
            "diagnostic lists past their bound", input);
    require(pac::encodeDiagnosticReply(*diagnostic) == input, "diagnostic reply did not round-trip",
            input);
  }
  tarvix::StatusOr<pac::DesktopReply> desktop = pac::decodeDesktopReply(input);
  if (desktop.ok()) {
    tarvix::StatusOr<pac::DesktopReply> again =
        pac::decodeDesktopReply(pac::encodeDesktopReply(*desktop));
    require(again.ok() && again->ignoreHosts == desktop->ignoreHosts &&
                again->mode == desktop->mode && again->httpsPort == desktop->httpsPort,
            "desktop reply did not round-trip", input);
  }
  tarvix::StatusOr<std::vector<std::string_view>> fields = pac::splitMessage(input);
  if (fields.ok()) {
    require(fields->size() <= pac::kMaxFields, "too many fields", input);
    require(pac::joinMessage(*fields) == input, "fields did not round-trip", input);
  }
  tarvix::StatusOr<size_t> length = pac::messageLength(input);
  if (!length.ok() || *length == 0) {
    require(!fields.ok(), "a whole message taken for a bad or partial one", input);
  } else {
    require(*length <= input.size() && pac::splitMessage(input.substr(0, *length)).ok(),
            "a message end where no message ends", input);
  }
  return 0;
}
