#include "wire/records.h"

#include "json/reader.h"
#include "json/writer.h"

namespace tarvix {

namespace {

bool decodeRoute(json::Reader& r, rules::RoutePolicy& route) {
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

}  // namespace

Status decodeRequestStrict(std::string_view body, Request& out) {
  return json::strictJSON(body, [&](json::Reader& r) { return decodeRequest(r, out); });
}

std::string encodeReply(const Reply& reply) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.beginObject();
  if (!reply.DeviceID.empty()) {
    w.name("deviceId");
    w.string(reply.DeviceID);
  }
  w.name("version");
  w.integer(reply.Version);
  w.name("id");
  w.string(reply.ID);
  w.name("ok");
  w.boolean(reply.OK);
  if (!reply.Gap.empty()) {
    w.name("gap");
    w.string(reply.Gap);
  }
  if (!reply.Message.empty()) {
    w.name("message");
    w.string(reply.Message);
  }
  if (!reply.Peer.empty()) {
    w.name("peer");
    w.stringArray(reply.Peer);
  }
  if (!reply.VerifiedPaths.empty()) {
    w.name("verifiedPaths");
    w.beginArray();
    for (const std::vector<std::string>& path : reply.VerifiedPaths) w.stringArray(path);
    w.endArray();
  }
  if (!reply.Protocol.empty()) {
    w.name("protocol");
    w.string(reply.Protocol);
  }
  w.endObject();
  return out;
}

}  // namespace tarvix
