#include "client/trace_explain.h"

#include <charconv>
#include <cstdio>

#include "json/reader.h"

namespace tarvix::client {
namespace {

bool decodeNumber(json::Reader& r, double& out) {
  if (r.skipNull()) return true;
  if (r.peek() != json::Kind::kNumber) return false;
  std::string_view raw;
  if (!r.readRaw(raw)) return false;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  return ec == std::errc() && end == raw.data() + raw.size();
}

bool decodePhase(json::Reader& r, TracePhaseLine& p) {
  return json::decodeRecord(r, {"name", "ms", "error", "status", "alert"}, false,
                            [&](size_t i, json::Reader& in) {
                              switch (i) {
                                case 0:
                                  return json::decodeText(in, p.name);
                                case 1:
                                  return decodeNumber(in, p.ms);
                                case 2:
                                  return json::decodeText(in, p.error);
                                case 3:
                                  return json::decodeText(in, p.status);
                                default:
                                  return json::decodeText(in, p.alert);
                              }
                            });
}

bool decodePhases(json::Reader& r, std::vector<TracePhaseLine>& out) {
  out.clear();
  if (r.skipNull()) return true;
  if (!r.beginArray()) return false;
  json::Reader::Iter it;
  while (r.nextElement(it)) {
    TracePhaseLine p;
    if (!decodePhase(r, p)) return false;
    out.push_back(std::move(p));
  }
  return it.done;
}

std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// A phase in an administrator's words.
std::string phaseWords(std::string_view name) {
  if (name == "route") return "route resolution (proxy settings or PAC script)";
  if (name == "lookup") return "name lookup";
  if (name == "connect") return "connect";
  if (name == "proxy_tls") return "TLS handshake with the HTTPS proxy";
  if (name == "proxy_connect") return "proxy CONNECT";
  if (name == "tls") return "TLS handshake with the origin";
  if (name == "verify") return "certificate verification";
  if (name == "proxy_verify") return "verification of the HTTPS proxy's certificate";
  return std::string(name);
}

const TracePhaseLine* lastFailed(const TraceRecord& record) {
  const TracePhaseLine* found = nullptr;
  for (const TracePhaseLine& p : record.phases) {
    if (!p.error.empty()) found = &p;
  }
  return found;
}

}  // namespace

bool parseTraceLine(std::string_view line, TraceRecord& out) {
  out = TraceRecord();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  bool sawPhases = false;
  const bool decoded = json::decodeDocument(line, [&](json::Reader& r) {
    return json::decodeRecord(
        r,
        {"id", "op", "ok", "gap", "elapsedMs", "route", "phases", "failedPhase", "error", "helper"},
        false, [&](size_t i, json::Reader& in) {
          switch (i) {
            case 0:
              return json::decodeText(in, out.id);
            case 1:
              return json::decodeText(in, out.op);
            case 2:
              return json::decodeBool(in, out.ok);
            case 3:
              return json::decodeText(in, out.gap);
            case 4:
              return decodeNumber(in, out.elapsedMs);
            case 5:
              out.hasRoute = true;
              return json::decodeRecord(
                  in, {"mode", "chosen"}, false, [&](size_t j, json::Reader& rr) {
                    return json::decodeText(rr, j == 0 ? out.routeMode : out.routeChosen);
                  });
            case 6:
              sawPhases = true;
              return decodePhases(in, out.phases);
            case 7:
              return json::decodeText(in, out.failedPhase);
            case 8:
              return json::decodeText(in, out.error);
            default:
              out.hasHelper = true;
              return json::decodeRecord(
                  in, {"code", "message", "exit"}, false, [&](size_t j, json::Reader& rr) {
                    if (j == 0) return json::decodeInt64(rr, out.helperCode);
                    return json::decodeText(rr, j == 1 ? out.helperMessage : out.helperExit);
                  });
          }
        });
  });
  return decoded && sawPhases && !out.id.empty();
}

bool findTraceLine(std::string_view text, std::string_view id, TraceRecord& out) {
  bool found = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    TraceRecord record;
    if (parseTraceLine(line, record) && record.id == id) {
      out = std::move(record);
      found = true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return found;
}

std::vector<std::string> explainProbeFailure(const TraceRecord& record) {
  std::vector<std::string> lines;
  // A probe denied before it went out (scopes, origin, budget, route
  // policy) has no phase: its reply says it all.
  if (record.ok || record.phases.empty()) return lines;
  const TracePhaseLine* failed = lastFailed(record);
  std::string what;
  if (record.failedPhase == "deadline") {
    what = "deadline reached after " + milliseconds(record.elapsedMs);
    const TracePhaseLine* during = failed;
    if (during == nullptr && !record.phases.empty()) during = &record.phases.back();
    if (during != nullptr) what += ", during the " + phaseWords(during->name);
  } else if (!record.failedPhase.empty()) {
    what = phaseWords(record.failedPhase);
  }
  if (!what.empty()) {
    // The proxy's answer and the TLS alert belong to the phase they came in.
    for (const TracePhaseLine& p : record.phases) {
      if (p.name == "proxy_connect" && !p.status.empty() && !p.error.empty()) {
        what += " (the proxy answered " + p.status + ")";
      }
      if ((p.name == "tls" || p.name == "proxy_tls") && !p.alert.empty() && !p.error.empty()) {
        what += " (TLS alert " + p.alert + ")";
      }
    }
    lines.push_back("failed:    " + what);
  }
  std::string error = record.error;
  if (error.empty() && failed != nullptr) error = failed->error;
  if (!error.empty()) lines.push_back("error:     " + error);
  if (record.hasHelper) {
    std::string helper = "code " + std::to_string(record.helperCode);
    if (!record.helperMessage.empty()) helper += ", " + record.helperMessage;
    if (!record.helperExit.empty()) helper += " (tarvix-pac " + record.helperExit + ")";
    lines.push_back("pac:       " + helper);
  }
  if (record.hasRoute) {
    lines.push_back("chosen:    " +
                    (record.routeChosen.empty()
                         ? std::string("no route (mode ") + record.routeMode + ")"
                         : record.routeChosen + " (mode " + record.routeMode + ")"));
  }
  std::string elapsed = milliseconds(record.elapsedMs);
  if (!record.phases.empty()) {
    elapsed += " (";
    for (size_t i = 0; i < record.phases.size(); ++i) {
      if (i > 0) elapsed += ", ";
      elapsed += record.phases[i].name + " " + milliseconds(record.phases[i].ms);
    }
    elapsed += ")";
  }
  lines.push_back("elapsed:   " + elapsed);
  return lines;
}

}  // namespace tarvix::client
