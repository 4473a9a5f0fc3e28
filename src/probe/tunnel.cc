#include "probe/tunnel.h"

#include <string>

#include "base/request_trace.h"
#include "probe/http_head.h"

namespace tarvix::probe {
namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusProxyAuthRequired = 407;

// The tunnel through a proxy: reads drain the bytes that arrived with the
// CONNECT response first, then go to the connection directly (no longer
// through the head's limit). Everything else acts on the connection.
class BufferedConn final : public platform::Conn {
 public:
  explicit BufferedConn(std::unique_ptr<platform::Conn> conn)
      : conn_(std::move(conn)), reader_(*conn_, kConnectBufferSize, kConnectHeadLimit) {}

  HeadReader& reader() { return reader_; }

  StatusOr<size_t> read(char* buf, size_t n) override {
    if (reader_.buffered() > 0) return reader_.takeBuffered(buf, n);
    return conn_->read(buf, n);
  }
  Status write(std::string_view data) override { return conn_->write(data); }
  Status setDeadline(std::optional<Clock::time_point> deadline) override {
    return conn_->setDeadline(deadline);
  }

 private:
  std::unique_ptr<platform::Conn> conn_;
  HeadReader reader_;
};

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

void traceHandshake(const RequestContext& ctx, std::string_view name,
                    std::chrono::steady_clock::time_point began,
                    const platform::TlsResult& result) {
  RequestTrace* trace = ctx.trace();
  if (trace == nullptr) return;
  TracePhase phase;
  phase.name = std::string(name);
  phase.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  phase.error = traceErrorText(result.status);
  phase.alert = result.alert;
  trace->add(std::move(phase), !result.status.ok());
  if (result.verificationFailed) {
    TracePhase verify;
    verify.name = name == "proxy_tls" ? "proxy_verify" : "verify";
    verify.ms = std::chrono::duration<double, std::milli>(result.verifyTime).count();
    verify.error = result.verifyError.empty() ? traceErrorText(result.status) : result.verifyError;
    trace->add(std::move(verify), true);
  }
}

StatusOr<std::unique_ptr<platform::Conn>> openTunnel(const RequestContext& ctx,
                                                     platform::Network& network,
                                                     const rules::Url* proxy,
                                                     std::string_view targetAddress) {
  if (proxy == nullptr) return network.dial(ctx, targetAddress);

  const bool https = proxy->scheme == "https";
  const std::string port = !proxy->port.empty() ? proxy->port : https ? "443" : "80";
  const std::string proxyAddress = bracketed(proxy->host) + ":" + port;
  StatusOr<std::unique_ptr<platform::Conn>> dialled = network.dial(ctx, proxyAddress);
  if (!dialled.ok()) return dialled.status();
  // From here every way out but success closes the connection: it is owned
  // by a unique_ptr until it is handed back.
  std::unique_ptr<platform::Conn> conn = std::move(dialled).value();
  if (const auto deadline = ctx.deadline()) conn->setDeadline(*deadline).ignore();

  if (https) {
    const auto began = std::chrono::steady_clock::now();
    platform::TlsResult tls = network.handshake(ctx, std::move(conn), {proxy->host, {}});
    traceHandshake(ctx, "proxy_tls", began, tls);
    if (!tls.status.ok()) return tls.status;
    conn = std::move(tls.conn);
  }

  const auto began = std::chrono::steady_clock::now();
  // The CONNECT exchange's outcome, with the proxy's status line, for the
  // trace.
  const auto exchanged = [&](Status outcome, const ResponseHead* head) {
    if (RequestTrace* trace = ctx.trace()) {
      TracePhase phase;
      phase.name = "proxy_connect";
      phase.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                     .count();
      phase.error = traceErrorText(outcome);
      if (head != nullptr) {
        phase.status = std::to_string(head->status);
        if (!head->reason.empty()) phase.status += " " + head->reason;
      }
      trace->add(std::move(phase), !outcome.ok());
    }
    return outcome;
  };
  const std::string target(targetAddress);
  if (Status s = conn->write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      !s.ok()) {
    return exchanged(std::move(s), nullptr);
  }
  auto tunnel = std::make_unique<BufferedConn>(std::move(conn));
  StatusOr<ResponseHead> head = tunnel->reader().readHead();
  if (!head.ok()) return exchanged(head.status(), nullptr);
  if (head->status == kStatusProxyAuthRequired) {
    return exchanged(Status::tagged(kProxyAuthRequired, std::string(kProxyAuthRequiredText)),
                     &*head);
  }
  if (head->status != kStatusOk) {
    return exchanged(Status::error(std::string(kProxyRefusedConnect)), &*head);
  }
  exchanged(Status(), &*head).ignore();
  return std::unique_ptr<platform::Conn>(std::move(tunnel));
}

}  // namespace tarvix::probe
