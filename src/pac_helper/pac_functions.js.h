// The PAC helper functions written in JavaScript, evaluated into every fresh
// heap before the script. The natives they rest on (dnsResolve, dnsResolveEx,
// myIpAddress, myIpAddressEx, isInNetEx, sortIpAddressList) are defined in
// C++ beside them.
#pragma once

namespace tarvix::pachelper {

inline constexpr const char kPacFunctions[] = R"JS(
function alert(message) {}
function getClientVersion() { return "1.0"; }
function isPlainHostName(host) { return String(host).indexOf(".") < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length &&
      host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || hostdom.lastIndexOf(host + ".", 0) === 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function isResolvableEx(host) { return dnsResolveEx(host) !== ""; }
function dnsDomainLevels(host) { return String(host).split(".").length - 1; }
function __ipv4(s) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(s));
  if (!m) return null;
  var v = 0;
  for (var i = 1; i < 5; i++) {
    var p = Number(m[i]);
    if (p > 255) return null;
    v = v * 256 + p;
  }
  return v;
}
function isInNet(host, pattern, mask) {
  var a = __ipv4(host);
  if (a === null) {
    var r = dnsResolve(host);
    if (r === null) return false;
    a = __ipv4(r);
    if (a === null) return false;
  }
  var p = __ipv4(pattern), m = __ipv4(mask);
  if (p === null || m === null) return false;
  return ((a & m) >>> 0) === ((p & m) >>> 0);
}
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, "\\$&")
      .replace(/\*/g, ".*").replace(/\?/g, ".");
  return new RegExp("^" + re + "$").test(String(str));
}
var __days = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];
var __months = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];
function __args(args) {
  var a = Array.prototype.slice.call(args);
  var gmt = a.length > 0 && a[a.length - 1] === "GMT";
  if (gmt) a.pop();
  return { a: a, gmt: gmt, now: new Date() };
}
function __inRange(v, lo, hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }
function weekdayRange() {
  var x = __args(arguments);
  var today = x.gmt ? x.now.getUTCDay() : x.now.getDay();
  var w1 = __days.indexOf(x.a[0]);
  if (w1 < 0) return false;
  if (x.a.length < 2) return today === w1;
  var w2 = __days.indexOf(x.a[1]);
  if (w2 < 0) return false;
  return __inRange(today, w1, w2);
}
function timeRange() {
  var x = __args(arguments), a = x.a, d = x.now;
  var now = (x.gmt ? d.getUTCHours() : d.getHours()) * 3600 +
            (x.gmt ? d.getUTCMinutes() : d.getMinutes()) * 60 +
            (x.gmt ? d.getUTCSeconds() : d.getSeconds());
  var n = a.map(Number);
  switch (n.length) {
    case 1: return Math.floor(now / 3600) === n[0];
    case 2: return __inRange(now, n[0] * 3600, n[1] * 3600 - 1);
    case 4: return __inRange(now, n[0] * 3600 + n[1] * 60, n[2] * 3600 + n[3] * 60 - 1);
    case 6: return __inRange(now, n[0] * 3600 + n[1] * 60 + n[2], n[3] * 3600 + n[4] * 60 + n[5]);
  }
  return false;
}
function dateRange() {
  var x = __args(arguments), a = x.a, d = x.now;
  var today = { d: x.gmt ? d.getUTCDate() : d.getDate(),
                m: x.gmt ? d.getUTCMonth() : d.getMonth(),
                y: x.gmt ? d.getUTCFullYear() : d.getFullYear() };
  function parse(list) {
    var r = {};
    for (var i = 0; i < list.length; i++) {
      var v = list[i], mi = __months.indexOf(v);
      if (mi >= 0) r.m = mi;
      else if (typeof v === "number" || /^\d+$/.test(String(v))) {
        var n = Number(v);
        if (n >= 1 && n <= 31) r.d = n; else r.y = n;
      } else return null;
    }
    return r;
  }
  function key(r, kinds) {
    return (kinds.y ? r.y : 0) * 10000 + (kinds.m ? r.m : 0) * 100 + (kinds.d ? r.d : 0);
  }
  var lo, hi;
  if (a.length === 1 || a.length === 3) {
    lo = hi = parse(a);
  } else if (a.length === 2 || a.length === 4 || a.length === 6) {
    lo = parse(a.slice(0, a.length / 2));
    hi = parse(a.slice(a.length / 2));
  } else {
    return false;
  }
  if (lo === null || hi === null) return false;
  var kinds = { y: lo.y !== undefined, m: lo.m !== undefined, d: lo.d !== undefined };
  if (kinds.y !== (hi.y !== undefined) || kinds.m !== (hi.m !== undefined) ||
      kinds.d !== (hi.d !== undefined)) return false;
  var t = key(today, kinds), l = key(lo, kinds), h = key(hi, kinds);
  return kinds.y ? (t >= l && t <= h) : __inRange(t, l, h);
}
)JS";

}  // namespace tarvix::pachelper
