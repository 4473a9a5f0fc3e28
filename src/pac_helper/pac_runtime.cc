#include "pac_helper/pac_runtime.h"

#include <arpa/inet.h>
#include <duktape.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "pac_helper/pac_functions.js.h"

namespace tarvix::pachelper {

namespace {

FatalHandler gFatal = nullptr;
platform::pac::Diagnostics* gTrace = nullptr;

// Records one call and its answer when a diagnostic evaluation runs.
void traceCall(const char* name, const std::string& argument, const std::string& answer) {
  if (gTrace == nullptr) return;
  std::string text = name;
  text += argument.empty() ? "()" : "(\"" + argument + "\")";
  text += " = " + answer;
  platform::pac::recordEntry(gTrace->calls, gTrace->dropped, text);
}

// A heap allocator that refuses to grow the total past its cap. Each block
// carries its size in a header.
struct Budget {
  uint64_t cap = 0;
  uint64_t used = 0;
};
constexpr size_t kHeader = 16;

void* budgetAlloc(void* udata, duk_size_t size) {
  auto* b = static_cast<Budget*>(udata);
  if (size == 0) return nullptr;
  if (b->used + size > b->cap) return nullptr;
  auto* p = static_cast<char*>(std::malloc(size + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  return p + kHeader;
}

void budgetFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* b = static_cast<Budget*>(udata);
  char* p = static_cast<char*>(ptr) - kHeader;
  duk_size_t size;
  std::memcpy(&size, p, sizeof size);
  b->used -= size;
  std::free(p);
}

void* budgetRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return budgetAlloc(udata, size);
  if (size == 0) {
    budgetFree(udata, ptr);
    return nullptr;
  }
  auto* b = static_cast<Budget*>(udata);
  char* p = static_cast<char*>(ptr) - kHeader;
  duk_size_t old;
  std::memcpy(&old, p, sizeof old);
  if (size > old && b->used + (size - old) > b->cap) return nullptr;
  auto* q = static_cast<char*>(std::realloc(p, size + kHeader));
  if (q == nullptr) return nullptr;
  std::memcpy(q, &size, sizeof size);
  b->used = b->used - old + size;
  return q + kHeader;
}

void onFatal(void*, const char* message) {
  if (gFatal != nullptr) gFatal(message);
  std::abort();
}

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Every address of `host` of `family` (AF_UNSPEC for both), in the
// resolver's order, without repeats.
std::vector<std::string> resolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string a = addressText(ai->ai_addr);
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

std::vector<std::string> localAddresses(bool ipv4Only) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && (ipv4Only || family != AF_INET6)) continue;
    out.push_back(addressText(i->ifa_addr));
  }
  freeifaddrs(list);
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back(';');
    out += p;
  }
  return out;
}

// A parsed address: family and 16 bytes (IPv4 in the first 4).
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> parseAddress(std::string_view text) {
  const std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string argString(duk_context* ctx, int index) {
  duk_size_t n = 0;
  const char* s = duk_safe_to_lstring(ctx, index, &n);
  return std::string(s, n);
}

duk_ret_t jsDnsResolve(duk_context* ctx) {
  const std::string host = argString(ctx, 0);
  const std::vector<std::string> a = resolve(host, AF_INET);
  traceCall("dnsResolve", host, a.empty() ? "null (does not resolve)" : a.front());
  if (a.empty()) {
    duk_push_null(ctx);
  } else {
    duk_push_string(ctx, a.front().c_str());
  }
  return 1;
}

duk_ret_t jsDnsResolveEx(duk_context* ctx) {
  const std::string host = argString(ctx, 0);
  const std::string answer = join(resolve(host, AF_UNSPEC));
  traceCall("dnsResolveEx", host, answer.empty() ? "\"\" (does not resolve)" : answer);
  duk_push_string(ctx, answer.c_str());
  return 1;
}

duk_ret_t jsMyIpAddress(duk_context* ctx) {
  const std::string answer = firstLocalAddress();
  traceCall("myIpAddress", "", answer);
  duk_push_string(ctx, answer.c_str());
  return 1;
}

duk_ret_t jsMyIpAddressEx(duk_context* ctx) {
  const std::string answer = join(localAddresses(false));
  traceCall("myIpAddressEx", "", answer);
  duk_push_string(ctx, answer.c_str());
  return 1;
}

// alert() of a diagnostic evaluation: the text is recorded. Otherwise the
// script's alert is the PAC functions' own, which does nothing.
duk_ret_t jsTracedAlert(duk_context* ctx) {
  if (gTrace != nullptr) {
    platform::pac::recordEntry(gTrace->alerts, gTrace->dropped, argString(ctx, 0));
  }
  return 0;
}

duk_ret_t jsIsInNetEx(duk_context* ctx) {
  std::string host = argString(ctx, 0);
  if (!parseAddress(host)) {
    const std::vector<std::string> a = resolve(host, AF_UNSPEC);
    host = a.empty() ? "" : a.front();
  }
  duk_push_boolean(ctx, addressInPrefix(host, argString(ctx, 1)));
  return 1;
}

duk_ret_t jsSortIpAddressList(duk_context* ctx) {
  bool ok = false;
  const std::string sorted = sortAddressList(argString(ctx, 0), ok);
  if (ok) {
    duk_push_string(ctx, sorted.c_str());
  } else {
    duk_push_false(ctx);
  }
  return 1;
}

}  // namespace

void setFatalHandler(FatalHandler handler) { gFatal = handler; }

void setTrace(platform::pac::Diagnostics* trace) { gTrace = trace; }

std::string firstLocalAddress() {
  const std::vector<std::string> a = localAddresses(true);
  return a.empty() ? "127.0.0.1" : a.front();
}

bool addressInPrefix(std::string_view address, std::string_view prefix) {
  const size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) return false;
  const std::optional<Address> a = parseAddress(address);
  const std::optional<Address> p = parseAddress(prefix.substr(0, slash));
  if (!a || !p || a->family != p->family) return false;
  const std::string_view bitsText = prefix.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return false;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->family == AF_INET ? 32 : 128)) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a->bytes[i / 8] & mask) != (p->bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::string sortAddressList(std::string_view list, bool& ok) {
  std::vector<std::pair<Address, std::string>> items;
  ok = false;
  while (true) {
    const size_t semi = list.find(';');
    const std::string_view item = list.substr(0, semi);
    const std::optional<Address> a = parseAddress(item);
    if (!a) return "";
    items.emplace_back(*a, std::string(item));
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  // IPv6 addresses first, then IPv4, each in ascending order.
  std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
    if (x.first.family != y.first.family) return x.first.family == AF_INET6;
    return x.first.bytes < y.first.bytes;
  });
  std::vector<std::string> texts;
  for (auto& i : items) texts.push_back(i.second);
  ok = true;
  return join(texts);
}

namespace {

// The PAC helper functions compiled once, as engine bytecode: loading it
// into a new heap costs a fraction of compiling the source again. Empty
// when the engine cannot dump it; the source is compiled then.
const std::string& pacFunctionsBytecode() {
  static const std::string bytecode = [] {
    std::string out;
    duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, onFatal);
    if (ctx == nullptr) return out;
    duk_push_string(ctx, kPacFunctions);
    duk_push_string(ctx, "pac-functions");
    if (duk_pcompile(ctx, 0) == 0) {
      duk_dump_function(ctx);
      duk_size_t n = 0;
      const void* data = duk_get_buffer_data(ctx, -1, &n);
      if (data != nullptr) out.assign(static_cast<const char*>(data), n);
    }
    duk_destroy_heap(ctx);
    return out;
  }();
  return bytecode;
}

// Defines the PAC helper functions in a new heap.
duk_int_t definePacFunctions(duk_context* ctx) {
  const std::string& bytecode = pacFunctionsBytecode();
  if (bytecode.empty()) return duk_peval_string(ctx, kPacFunctions);
  void* buffer = duk_push_fixed_buffer(ctx, bytecode.size());
  std::memcpy(buffer, bytecode.data(), bytecode.size());
  duk_load_function(ctx);
  return duk_pcall(ctx, 0);
}

}  // namespace

void preparePacFunctions() { pacFunctionsBytecode(); }

struct PacEngine {
  Budget budget;
  duk_context* ctx = nullptr;
  std::string failure;  // why the PAC helper functions could not be defined
  ~PacEngine() {
    if (ctx != nullptr) duk_destroy_heap(ctx);
  }
};

void PacEngineDeleter::operator()(PacEngine* engine) const { delete engine; }

PacEngineHandle newPacEngine() {
  PacEngineHandle engine(new PacEngine);
  // Any size until the evaluation that takes it sets its own cap.
  engine->budget.cap = ~uint64_t(0) >> 1;
  duk_context* ctx =
      duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &engine->budget, onFatal);
  if (ctx == nullptr) return nullptr;
  engine->ctx = ctx;
  static const struct {
    const char* name;
    duk_c_function fn;
    duk_idx_t args;
  } kNatives[] = {
      {"dnsResolve", jsDnsResolve, 1},   {"dnsResolveEx", jsDnsResolveEx, 1},
      {"myIpAddress", jsMyIpAddress, 0}, {"myIpAddressEx", jsMyIpAddressEx, 0},
      {"isInNetEx", jsIsInNetEx, 2},     {"sortIpAddressList", jsSortIpAddressList, 1},
  };
  for (const auto& n : kNatives) {
    duk_push_c_function(ctx, n.fn, n.args);
    duk_put_global_string(ctx, n.name);
  }
  if (definePacFunctions(ctx) != 0) {
    engine->failure = std::string("PAC functions failed: ") + duk_safe_to_string(ctx, -1);
  }
  duk_pop(ctx);
  return engine;
}

StatusOr<std::string> runPacScript(std::string_view script, std::string_view url,
                                   std::string_view host, uint64_t heapBytes) {
  return runPacScript(newPacEngine(), script, url, host, heapBytes);
}

StatusOr<std::string> runPacScript(PacEngineHandle engine, std::string_view script,
                                   std::string_view url, std::string_view host,
                                   uint64_t heapBytes) {
  if (engine == nullptr) return Status::error("script engine could not start");
  if (!engine->failure.empty()) return Status::error(engine->failure);
  if (engine->budget.used > heapBytes) {
    return Status::error("script engine heap over its limit before the script ran");
  }
  engine->budget.cap = heapBytes;
  duk_context* ctx = engine->ctx;
  if (gTrace != nullptr) {
    duk_push_c_function(ctx, jsTracedAlert, 1);
    duk_put_global_string(ctx, "alert");
    // Compiled once on its own, to tell a script the engine cannot parse
    // from one that fails while it runs; the evaluation below is the same.
    gTrace->syntaxError =
        duk_pcompile_lstring(ctx, DUK_COMPILE_EVAL, script.data(), script.size()) != 0;
    duk_pop(ctx);
  }
  if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) {
    return Status::error(std::string("script failed: ") + duk_safe_to_string(ctx, -1));
  }
  duk_pop(ctx);

  bool found = false;
  for (const char* name : {"FindProxyForURLEx", "FindProxyForURL"}) {
    if (duk_get_global_string(ctx, name) && duk_is_function(ctx, -1)) {
      found = true;
      break;
    }
    duk_pop(ctx);
  }
  if (!found) return Status::error("script defines no FindProxyForURL");
  duk_push_lstring(ctx, url.data(), url.size());
  duk_push_lstring(ctx, host.data(), host.size());
  if (duk_pcall(ctx, 2) != 0) {
    return Status::error(std::string("FindProxyForURL failed: ") + duk_safe_to_string(ctx, -1));
  }
  if (!duk_is_string(ctx, -1)) return Status::error("FindProxyForURL returned no text");
  duk_size_t n = 0;
  const char* answer = duk_get_lstring(ctx, -1, &n);
  return std::string(answer, n);
}

}  // namespace tarvix::pachelper
