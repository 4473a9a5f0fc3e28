// The records exchanged with the browser: request (with its route policy)
// and reply, their decoding and encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "rules/route_policy.h"

namespace tarvix {

struct Request {
  int64_t Version = 0;                    // "version"
  std::string ID;                         // "id"
  std::string Op;                         // "op"
  std::string Origin;                     // "origin"
  int64_t TimeoutMs = 0;                  // "timeoutMs"
  std::vector<std::string> AllowOrigins;  // "allowOrigins"
  rules::RoutePolicy Route;               // "route"
  std::string ReportDirectory;            // "reportDirectory"
  std::string Filename;                   // "filename"
  int64_t RetentionDays = 0;              // "retentionDays"
  std::string Batch;                      // "batch": the raw JSON text of the value, byte for byte.
  // Not a member: when the serving loop accepted the request. A probe's time
  // budget counts from here, so that no wait before its worker runs makes it
  // answer late. Unset (the clock's epoch) when the request did not come
  // through the loop.
  std::chrono::steady_clock::time_point accepted{};
};

struct Reply {
  std::string DeviceID;                                 // "deviceId", when not empty
  int64_t Version = 2;                                  // "version", always
  std::string ID;                                       // "id", always
  bool OK = false;                                      // "ok", always
  std::string Gap;                                      // "gap", when not empty
  std::string Message;                                  // "message", when not empty
  std::vector<std::string> Peer;                        // "peer", when not empty
  std::vector<std::vector<std::string>> VerifiedPaths;  // "verifiedPaths", when not empty
  std::string Protocol;                                 // "protocol", when not empty
};

// Decodes a request body under the strict rule: unknown members at any depth
// fail, and only white space may follow the one value.
Status decodeRequestStrict(std::string_view body, Request& out);

// Encodes a reply compactly, members in field order, empty ones left out.
std::string encodeReply(const Reply& reply);

// Gap codes: why a probe gave no result.
inline constexpr std::string_view kGapTargetDenied = "native_target_denied";
inline constexpr std::string_view kGapRouteUnavailable = "native_route_unavailable";
inline constexpr std::string_view kGapProxyAuth = "native_proxy_auth";
inline constexpr std::string_view kGapTLSError = "native_tls_error";

// Reply texts shared across operations.
inline constexpr std::string_view kGapCapacity = "native_capacity";
inline constexpr std::string_view kBusyMessage = "Native host is busy";
inline constexpr std::string_view kTooLargeMessage = "Certificate response exceeded the host limit";
inline constexpr std::string_view kUnsupportedMessage = "Unsupported native operation";
inline constexpr std::string_view kStatusMessage =
    "Native host connected. Probe and file settings come from managed extension policy.";

}  // namespace tarvix
