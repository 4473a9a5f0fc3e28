// A typical PAC script of about 50 lines, for the PAC benchmarks. For a
// plain host name (such as "localhost") its first rule answers DIRECT.
#pragma once

namespace tarvix::bench {

inline constexpr const char* kScript = R"JS(function FindProxyForURL(url, host) {
  var lhost = host.toLowerCase();
  if (isPlainHostName(lhost)) return "DIRECT";
  if (dnsDomainIs(lhost, ".corp.example") || lhost === "corp.example") return "DIRECT";
  if (dnsDomainIs(lhost, ".intranet.example")) return "DIRECT";
  if (shExpMatch(lhost, "*.local")) return "DIRECT";
  if (shExpMatch(lhost, "10.*") || shExpMatch(lhost, "192.168.*")) return "DIRECT";
  if (shExpMatch(url, "http://*.update.example/*")) return "PROXY update-proxy.example:8080";
  if (dnsDomainIs(lhost, ".partner-a.example")) return "PROXY partner.example:3128";
  if (dnsDomainIs(lhost, ".partner-b.example")) return "PROXY partner.example:3128";
  if (dnsDomainIs(lhost, ".partner-c.example")) return "PROXY partner.example:3128";
  if (localHostOrDomainIs(lhost, "www.corp.example")) return "DIRECT";
  var blocked = ["ads.example", "tracker.example", "metrics.example",
                 "beacon.example", "pixel.example", "cdn-ads.example"];
  for (var i = 0; i < blocked.length; i++) {
    if (dnsDomainIs(lhost, blocked[i])) return "PROXY blackhole.example:9";
  }
  if (dnsDomainLevels(lhost) > 6) return "PROXY deep.example:3128";
  if (url.substring(0, 6) === "https:") {
    if (shExpMatch(lhost, "*.bank.example")) return "HTTPS secure-proxy.example:443";
    if (shExpMatch(lhost, "*.health.example")) return "HTTPS secure-proxy.example:443";
  }
  if (shExpMatch(lhost, "*.video.example") || shExpMatch(lhost, "*.stream.example")) {
    return "PROXY media-proxy.example:3128; PROXY media-proxy2.example:3128; DIRECT";
  }
  if (weekdayRange("SAT", "SUN")) {
    if (dnsDomainIs(lhost, ".batch.example")) return "PROXY batch.example:3128";
  }
  if (timeRange(1, 5)) {
    if (dnsDomainIs(lhost, ".backup.example")) return "PROXY backup.example:3128";
  }
  var region = "eu";
  if (region === "us") return "PROXY us-proxy.example:3128; PROXY us-proxy2.example:3128";
  if (region === "eu") {
    if (shExpMatch(lhost, "*.eu.example")) return "DIRECT";
    return "PROXY eu-proxy.example:3128; PROXY eu-proxy2.example:3128; DIRECT";
  }
  alert("no rule for " + host);
  return "PROXY default-proxy.example:3128";
}
)JS";

}  // namespace tarvix::bench
