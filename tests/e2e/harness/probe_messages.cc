/*
 * Builds probe requests and the replies expected for them as JSON text, joined by hand in a fixed
 * field order. Both take their id from requestId(), so the same number pairs a request with its
 * reply. ask() carries one such exchange over a running host.
 */
#include "e2e/harness/probe_messages.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/base64.h"

namespace tarvix::e2e {
namespace {

std::string textList(const std::vector<std::string>& ders) {
  std::string out = "[";
  for (size_t i = 0; i < ders.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + base64Encode(ders[i]) + "\"";
  }
  return out + "]";
}

}  // namespace

std::string requestId(int n) {
  char text[40];
  // Pads to twelve digits, so 7 ends in 000000000007 and the id has its usual 36 characters.
  std::snprintf(text, sizeof text, "7c9e6679-7425-40de-944b-%012d", n);
  return text;
}

std::string probeRequest(int id, const std::string& origin, int timeoutMs, const Route& route) {
  // Values go in unescaped, so a quote or backslash in origin or route would break the JSON.
  std::string body = R"({"version":2,"id":")" + requestId(id) + R"(","op":"probe","origin":")" +
                     origin + R"(","allowOrigins":["https://localhost:*","https://127.0.0.1:*",)" +
                     R"("https://[::1]:*"],"timeoutMs":)" + std::to_string(timeoutMs) +
                     R"(,"route":{"mode":")" + route.mode + R"(")";
  if (!route.proxyUrl.empty()) body += R"(,"proxyUrl":")" + route.proxyUrl + R"(")";
  if (!route.pacUrl.empty()) body += R"(,"pacUrl":")" + route.pacUrl + R"(")";
  return body + R"(,"allowDirect":)" + (route.allowDirect ? "true" : "false") + "}}";
}

std::string probeReply(int id, const std::string& gap, const std::vector<std::string>& peer,
                       const std::vector<std::vector<std::string>>& paths,
                       const std::string& protocol) {
  std::string out =
      R"({"version":2,"id":")" + requestId(id) + R"(","ok":)" + (gap.empty() ? "true" : "false");
  // Empty parts are left out entirely, not written as empty strings or lists.
  if (!gap.empty()) out += R"(,"gap":")" + gap + "\"";
  if (!peer.empty()) out += R"(,"peer":)" + textList(peer);
  if (!paths.empty()) {
    out += R"(,"verifiedPaths":[)";
    for (size_t i = 0; i < paths.size(); ++i) out += (i > 0 ? "," : "") + textList(paths[i]);
    out += "]";
  }
  if (!protocol.empty()) out += R"(,"protocol":")" + protocol + "\"";
  return out + "}";
}

std::string ask(HostProcess& host, const std::string& request) {
  // A failed send is recorded but does not stop the test, so the read still runs.
  EXPECT_TRUE(host.sendFrame(request));
  return host.readFrame(std::chrono::seconds(30)).value_or("<none>");
}

}  // namespace tarvix::e2e
