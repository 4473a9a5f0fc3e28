#include "platform/posix/pac_protocol.h"

#include <algorithm>
#include <charconv>

namespace tarvix::platform::pac {

namespace {

constexpr std::string_view kMagic = "TPAC";
constexpr char kVersion = 1;

Status malformed() { return Status::error(std::string(kMalformed)); }

// A decimal number without sign or leading zeros, at most `max`.
bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

std::string number(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string joinMessage(const std::vector<std::string_view>& fields) {
  std::string out(kMagic);
  out.push_back(kVersion);
  out.push_back(static_cast<char>(fields.size()));
  for (std::string_view f : fields) {
    const auto n = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.append(f);
  }
  return out;
}

StatusOr<std::vector<std::string_view>> splitMessage(std::string_view message) {
  if (message.size() > kMaxMessageBytes || message.size() < kMagic.size() + 2 ||
      message.substr(0, kMagic.size()) != kMagic || message[kMagic.size()] != kVersion) {
    return malformed();
  }
  const auto count = static_cast<uint8_t>(message[kMagic.size() + 1]);
  if (count > kMaxFields) return malformed();
  std::vector<std::string_view> fields;
  size_t pos = kMagic.size() + 2;
  for (size_t i = 0; i < count; ++i) {
    if (message.size() - pos < 4) return malformed();
    uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n |= uint32_t(static_cast<uint8_t>(message[pos + b])) << (8 * b);
    pos += 4;
    if (message.size() - pos < n) return malformed();
    fields.push_back(message.substr(pos, n));
    pos += n;
  }
  if (pos != message.size()) return malformed();
  return fields;
}

StatusOr<size_t> messageLength(std::string_view received) {
  const size_t header = kMagic.size() + 2;
  const size_t known = std::min(received.size(), header);
  if (received.substr(0, std::min(known, kMagic.size())) !=
          kMagic.substr(0, std::min(known, kMagic.size())) ||
      (known > kMagic.size() && received[kMagic.size()] != kVersion) ||
      (known == header && static_cast<uint8_t>(received[kMagic.size() + 1]) > kMaxFields)) {
    return malformed();
  }
  if (known < header) return size_t{0};
  const auto count = static_cast<uint8_t>(received[kMagic.size() + 1]);
  size_t pos = header;
  for (size_t i = 0; i < count; ++i) {
    if (received.size() - pos < 4) return size_t{0};
    uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n |= uint32_t(static_cast<uint8_t>(received[pos + b])) << (8 * b);
    pos += 4;
    if (pos > kMaxMessageBytes || n > kMaxMessageBytes - pos) return malformed();
    pos += n;
    if (received.size() < pos) return size_t{0};
  }
  return pos;
}

std::string encodeRequest(const Request& r) {
  const std::string op = r.op == Operation::kDesktopSettings ? "desktop-settings"
                         : r.diagnostic                      ? "evaluate-diagnostic"
                                                             : "evaluate";
  const std::string l[5] = {number(r.limits.scriptBytes), number(r.limits.heapBytes),
                            number(r.limits.addressSpaceBytes), number(r.limits.cpuSeconds),
                            number(r.limits.wallMilliseconds)};
  return joinMessage({op, r.url, r.pacUrl, r.wpadAuthority, l[0], l[1], l[2], l[3], l[4]});
}

StatusOr<Request> decodeRequest(std::string_view message) {
  StatusOr<std::vector<std::string_view>> fields = splitMessage(message);
  if (!fields.ok()) return fields.status();
  const std::vector<std::string_view>& f = *fields;
  if (f.size() != 9) return malformed();
  Request r;
  if (f[0] == "evaluate") {
    r.op = Operation::kEvaluate;
  } else if (f[0] == "evaluate-diagnostic") {
    r.op = Operation::kEvaluate;
    r.diagnostic = true;
  } else if (f[0] == "desktop-settings") {
    r.op = Operation::kDesktopSettings;
  } else {
    return malformed();
  }
  r.url = f[1];
  r.pacUrl = f[2];
  r.wpadAuthority = f[3];
  constexpr uint64_t kMax = uint64_t(1) << 40;
  if (!parseNumber(f[4], kMax, r.limits.scriptBytes) ||
      !parseNumber(f[5], kMax, r.limits.heapBytes) ||
      !parseNumber(f[6], kMax, r.limits.addressSpaceBytes) ||
      !parseNumber(f[7], 3600, r.limits.cpuSeconds) ||
      !parseNumber(f[8], 3600 * 1000, r.limits.wallMilliseconds)) {
    return malformed();
  }
  return r;
}

std::string encodeEvaluateReply(const EvaluateReply& r) {
  if (r.ok) return joinMessage({"ok", r.answer});
  const std::string code = number(static_cast<uint64_t>(r.code < 0 ? 0 : r.code));
  return joinMessage({"fail", code, r.message});
}

StatusOr<EvaluateReply> decodeEvaluateReply(std::string_view message) {
  StatusOr<std::vector<std::string_view>> fields = splitMessage(message);
  if (!fields.ok()) return fields.status();
  const std::vector<std::string_view>& f = *fields;
  EvaluateReply r;
  if (f.size() == 2 && f[0] == "ok") {
    r.ok = true;
    r.answer = f[1];
    return r;
  }
  uint64_t code = 0;
  if (f.size() == 3 && f[0] == "fail" && parseNumber(f[1], 0x7FFFFFFF, code) && code != 0) {
    r.code = static_cast<int>(code);
    r.message = f[2];
    return r;
  }
  return malformed();
}

void recordEntry(std::vector<std::string>& list, uint64_t& dropped, std::string_view text) {
  if (list.size() >= kMaxTraceEntries) {
    ++dropped;
    return;
  }
  if (text.size() > kMaxTraceEntryBytes) {
    size_t cut = kMaxTraceEntryBytes;
    // Not inside a UTF-8 sequence: back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string entry(text);
  for (char& c : entry) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  list.push_back(std::move(entry));
}

namespace {

// Each entry followed by a line break, so that every list, one of a single
// empty entry included, reads back as it was.
std::string joinLines(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& e : list) {
    out += e;
    out.push_back('\n');
  }
  return out;
}

// The entries of a field written by joinLines; fails past the bounds.
bool splitLines(std::string_view text, std::vector<std::string>& out) {
  if (!text.empty() && text.back() != '\n') return false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl > kMaxTraceEntryBytes || out.size() >= kMaxTraceEntries) return false;
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return true;
}

bool isHexDigest(std::string_view s) {
  if (!s.empty() && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string encodeDiagnosticReply(const DiagnosticReply& r) {
  const Diagnostics& d = r.diagnostics;
  const std::string code = number(static_cast<uint64_t>(r.result.code < 0 ? 0 : r.result.code));
  return joinMessage({"diagnostic", r.result.ok ? "ok" : "fail", r.result.ok ? "0" : code,
                      r.result.ok ? r.result.answer : r.result.message, d.scriptUrl,
                      d.fetched ? "1" : "0", number(d.scriptBytes), d.scriptSha256,
                      d.syntaxError ? "1" : "0", joinLines(d.alerts), joinLines(d.calls),
                      number(d.dropped)});
}

StatusOr<DiagnosticReply> decodeDiagnosticReply(std::string_view message) {
  StatusOr<std::vector<std::string_view>> fields = splitMessage(message);
  if (!fields.ok()) return fields.status();
  const std::vector<std::string_view>& f = *fields;
  DiagnosticReply r;
  Diagnostics& d = r.diagnostics;
  uint64_t code = 0;
  if (f.size() != 12 || f[0] != "diagnostic" || (f[1] != "ok" && f[1] != "fail") ||
      !parseNumber(f[2], 0x7FFFFFFF, code) || (f[1] == "ok") != (code == 0) ||
      (f[5] != "0" && f[5] != "1") || !parseNumber(f[6], uint64_t(1) << 40, d.scriptBytes) ||
      !isHexDigest(f[7]) || (f[8] != "0" && f[8] != "1") || !splitLines(f[9], d.alerts) ||
      !splitLines(f[10], d.calls) || !parseNumber(f[11], uint64_t(1) << 40, d.dropped)) {
    return malformed();
  }
  r.result.ok = f[1] == "ok";
  r.result.code = static_cast<int>(code);
  (r.result.ok ? r.result.answer : r.result.message) = f[3];
  d.scriptUrl = f[4];
  d.fetched = f[5] == "1";
  d.scriptSha256 = f[7];
  d.syntaxError = f[8] == "1";
  return r;
}

std::string encodeDesktopReply(const DesktopReply& r) {
  if (!r.available) return joinMessage({"none"});
  std::string hosts;
  for (const std::string& h : r.ignoreHosts) {
    if (h.empty() || h.find('\n') != std::string::npos) continue;
    if (!hosts.empty()) hosts.push_back('\n');
    hosts += h;
  }
  const std::string port = number(static_cast<uint64_t>(r.httpsPort < 0 ? 0 : r.httpsPort));
  return joinMessage({"settings", r.mode, r.autoconfigUrl, r.httpsHost, port, hosts});
}

StatusOr<DesktopReply> decodeDesktopReply(std::string_view message) {
  StatusOr<std::vector<std::string_view>> fields = splitMessage(message);
  if (!fields.ok()) return fields.status();
  const std::vector<std::string_view>& f = *fields;
  DesktopReply r;
  if (f.size() == 1 && f[0] == "none") return r;
  uint64_t port = 0;
  if (f.size() != 6 || f[0] != "settings" || !parseNumber(f[4], 65535, port)) return malformed();
  r.available = true;
  r.mode = f[1];
  r.autoconfigUrl = f[2];
  r.httpsHost = f[3];
  r.httpsPort = static_cast<int64_t>(port);
  std::string_view hosts = f[5];
  while (!hosts.empty()) {
    const size_t nl = hosts.find('\n');
    if (nl != 0) r.ignoreHosts.emplace_back(hosts.substr(0, nl));
    if (nl == std::string_view::npos) break;
    hosts.remove_prefix(nl + 1);
  }
  return r;
}

}  // namespace tarvix::platform::pac
