#include "host/records.h"

#include "json/reader.h"
#include "json/writer.h"

namespace tarvix {

namespace {

bool decodeRoute(json::Reader& r, RoutePolicy& route) {
  return json::decodeRecord(r, {"mode", "proxyUrl", "pacUrl", "allowDirect"}, /*strict=*/true,
                            [&](size_t field, json::Reader& in) {
                              switch (field) {
                                case 0:
                                  return json::decodeText(in, route.Mode);
                                case 1:
                                  return json::decodeText(in, route.ProxyURL);
                                case 2:
                                  return json::decodeText(in, route.PACURL);
                                default:
                                  return json::decodeBool(in, route.AllowDirect);
                              }
                            });
}

bool decodeRequest(json::Reader& r, Request& q) {
  return json::decodeRecord(r,
                            {"version", "id", "op", "origin", "timeoutMs", "allowOrigins", "route",
                             "reportDirectory", "filename", "retentionDays", "batch"},
                            /*strict=*/true, [&](size_t field, json::Reader& in) {
                              switch (field) {
                                case 0:
                                  return json::decodeInt64(in, q.Version);
                                case 1:
                                  return json::decodeText(in, q.ID);
                                case 2:
                                  return json::decodeText(in, q.Op);
                                case 3:
                                  return json::decodeText(in, q.Origin);
                                case 4:
                                  return json::decodeInt64(in, q.TimeoutMs);
                                case 5:
                                  return json::decodeTextList(in, q.AllowOrigins);
                                case 6:
                                  return decodeRoute(in, q.Route);
                                case 7:
                                  return json::decodeText(in, q.ReportDirectory);
                                case 8:
                                  return json::decodeText(in, q.Filename);
                                case 9:
                                  return json::decodeInt64(in, q.RetentionDays);
                                default:
                                  return json::decodeRaw(in, q.Batch);
                              }
                            });
}

void appendMember(std::string& out, std::string_view name) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

void appendTextList(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::appendQuoted(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

Status decodeRequestStrict(std::string_view body, Request& out) {
  return json::strictJSON(body, [&](json::Reader& r) { return decodeRequest(r, out); });
}

std::string encodeReply(const Reply& reply) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  if (!reply.DeviceID.empty()) {
    appendMember(out, "deviceId");
    json::appendQuoted(out, reply.DeviceID);
  }
  appendMember(out, "version");
  out.append(std::to_string(reply.Version));
  appendMember(out, "id");
  json::appendQuoted(out, reply.ID);
  appendMember(out, "ok");
  out.append(reply.OK ? "true" : "false");
  if (!reply.Gap.empty()) {
    appendMember(out, "gap");
    json::appendQuoted(out, reply.Gap);
  }
  if (!reply.Message.empty()) {
    appendMember(out, "message");
    json::appendQuoted(out, reply.Message);
  }
  if (!reply.Peer.empty()) {
    appendMember(out, "peer");
    appendTextList(out, reply.Peer);
  }
  if (!reply.VerifiedPaths.empty()) {
    appendMember(out, "verifiedPaths");
    out.push_back('[');
    for (size_t i = 0; i < reply.VerifiedPaths.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendTextList(out, reply.VerifiedPaths[i]);
    }
    out.push_back(']');
  }
  if (!reply.Protocol.empty()) {
    appendMember(out, "protocol");
    json::appendQuoted(out, reply.Protocol);
  }
  out.push_back('}');
  return out;
}

}  // namespace tarvix
