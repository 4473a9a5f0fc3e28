// The messages between the host and its PAC helper process (tarvix-pac):
// requests on the helper's standard input, each answered by one reply on its
// standard output before the next request is sent. Both sides decode strictly: a message is "TPAC",
// a version byte, a field count and that many fields of a 4-byte little-endian length and bytes,
// with nothing after them, and every size bounded below. A field may take the whole message: the
// desktop's settings are carried as the desktop gives them, however long its bypass list.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvix::platform::pac {

inline constexpr size_t kMaxMessageBytes = 4 << 20;
inline constexpr size_t kMaxFields = 16;
inline constexpr std::string_view kMalformed = "malformed PAC helper message";

// What the helper may spend on one evaluation.
struct Limits {
  uint64_t scriptBytes = 1 << 20;         // the fetched script
  uint64_t heapBytes = 64u << 20;         // the script engine's heap
  uint64_t addressSpaceBytes = 1u << 30;  // the whole helper (RLIMIT_AS)
  uint64_t cpuSeconds = 5;                // the helper's CPU time from the request on
  uint64_t wallMilliseconds = 15000;      // fetch, name lookups and run together
};

enum class Operation { kEvaluate, kDesktopSettings };

struct Request {
  Operation op = Operation::kEvaluate;
  // An evaluation for a diagnostic tool: the answer is a DiagnosticReply,
  // which also tells where the script came from and what it called. The
  // host never asks for one.
  bool diagnostic = false;
  std::string url;            // the URL to evaluate
  std::string pacUrl;         // empty: automatic detection
  std::string wpadAuthority;  // where automatic detection looks: "wpad" or host:port
  Limits limits;
};

// The helper's answer to an evaluation.
struct EvaluateReply {
  bool ok = false;
  std::string answer;  // FindProxyForURL's text, when ok
  int code = 0;        // the platform code of the failure, when not ok
  std::string message;
};

// What a diagnostic evaluation saw on the way. Every list is bounded: at
// most kMaxTraceEntries entries of at most kMaxTraceEntryBytes each (longer
// texts are cut); entries past the bound are only counted.
inline constexpr size_t kMaxTraceEntries = 64;
inline constexpr size_t kMaxTraceEntryBytes = 512;

struct Diagnostics {
  std::string scriptUrl;  // where the script was fetched from
  bool fetched = false;
  uint64_t scriptBytes = 0;
  std::string scriptSha256;  // lower-case hexadecimal, of the bytes fetched
  bool syntaxError = false;  // the engine refused to compile the script
  std::vector<std::string> alerts;
  std::vector<std::string> calls;  // e.g. dnsResolve("host") = 192.0.2.1
  uint64_t dropped = 0;            // entries not kept past the bound
};

// Adds `text` to `list` within the bounds above: line breaks and other
// control characters become spaces, a long text is cut at a character
// boundary, and an entry past the bound only counts in `dropped`.
void recordEntry(std::vector<std::string>& list, uint64_t& dropped, std::string_view text);

struct DiagnosticReply {
  EvaluateReply result;
  Diagnostics diagnostics;
};

// The desktop's proxy settings as read (org.gnome.system.proxy).
struct DesktopReply {
  bool available = false;  // false: no such schema, or not readable
  std::string mode;
  std::string autoconfigUrl;
  std::string httpsHost;
  int64_t httpsPort = 0;
  std::vector<std::string> ignoreHosts;  // empty entries and line breaks are not carried
};

std::string encodeRequest(const Request& request);
StatusOr<Request> decodeRequest(std::string_view message);
std::string encodeEvaluateReply(const EvaluateReply& reply);
StatusOr<EvaluateReply> decodeEvaluateReply(std::string_view message);
std::string encodeDiagnosticReply(const DiagnosticReply& reply);
StatusOr<DiagnosticReply> decodeDiagnosticReply(std::string_view message);
std::string encodeDesktopReply(const DesktopReply& reply);
StatusOr<DesktopReply> decodeDesktopReply(std::string_view message);

// The fields of a message, checked against the limits above.
StatusOr<std::vector<std::string_view>> splitMessage(std::string_view message);
// The length of the message that `received` starts with, once all of it is
// there; 0 while more is needed. Fails when the start cannot begin a message.
StatusOr<size_t> messageLength(std::string_view received);
std::string joinMessage(const std::vector<std::string_view>& fields);

}  // namespace tarvix::platform::pac
