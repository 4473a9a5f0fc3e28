/*
 * Connects two in-memory ends through a pair of byte pipes, and answers dials and TLS handshakes
 * from scripts keyed by address or server name. A dial builds both pipes, gives one end to the
 * listener's queue or callback and returns the other. Each pipe has its own mutex and condition
 * variable; reads wait there, and writes, deadlines, cancellation and the destruction of an end
 * wake them. A thread holds at most one pipe lock at a time, so the two ends can't deadlock each
 * other.
 */
#include "platform/fake/fake_network.h"

#include <algorithm>

namespace tarvix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefused = "connection refused";
constexpr std::string_view kReset = "connection reset by peer";
constexpr std::string_view kIoTimeout = "i/o timeout";
constexpr std::string_view kNoScript = "no scripted handshake";

// One direction of a connection. The reading end's deadline lives here too,
// so that setDeadline can wake a waiting read.
struct Pipe {
  Mutex mu;
  CondVar cv;
  std::string data GUARDED_BY(mu);
  bool writerGone GUARDED_BY(mu) = false;
  bool readerGone GUARDED_BY(mu) = false;
  std::optional<Clock::time_point> readDeadline GUARDED_BY(mu);
};

class FakeConn final : public Conn {
 public:
  FakeConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, RequestContext ctx,
           std::shared_ptr<std::atomic<int>> live, size_t readChunk)
      : in_(std::move(in)),
        out_(std::move(out)),
        ctx_(std::move(ctx)),
        live_(std::move(live)),
        readChunk_(readChunk) {
    ++*live_;
    // Taking the lock keeps the wakeup from falling between a reader's done() check and its wait,
    // where it would be lost. The callback shares ownership of the pipe.
    onCancel_ = ctx_.onCancel([in = in_] {
      MutexLock lock(in->mu);
      in->cv.notifyAll();
    });
  }

  ~FakeConn() override {
    onCancel_ = RequestContext::Registration();
    for (Pipe* p : {in_.get(), out_.get()}) {
      MutexLock lock(p->mu);
      (p == in_.get() ? p->readerGone : p->writerGone) = true;
      p->cv.notifyAll();
    }
    --*live_;
  }

  StatusOr<size_t> read(char* buf, size_t n) override {
    MutexLock lock(in_->mu);
    for (;;) {
      // The order matters: a finished context wins over buffered data, and buffered data wins over
      // a closed peer or a passed deadline.
      if (ctx_.done()) return ctx_.err();
      if (!in_->data.empty()) {
        size_t take = std::min(n, in_->data.size());
        // With n = 10, 25 bytes buffered and a chunk of 4, this read returns 4 and leaves 21.
        if (readChunk_ > 0) take = std::min(take, readChunk_);
        std::copy_n(in_->data.data(), take, buf);
        in_->data.erase(0, take);
        return take;
      }
      if (in_->writerGone) return size_t{0};
      if (Status s = expired(); !s.ok()) return s;
      std::optional<Clock::time_point> until = in_->readDeadline;
      // The earlier deadline bounds the wait. The loop then repeats the checks, so timeouts and
      // spurious wakeups need no separate handling.
      if (auto d = ctx_.deadline(); d && (!until || *d < *until)) until = d;
      if (until) {
        in_->cv.waitUntil(in_->mu, *until);
      } else {
        in_->cv.wait(in_->mu);
      }
    }
  }

  Status write(std::string_view data) override {
    if (ctx_.done()) return ctx_.err();
    {
      // The deadline sits in the pipe this end reads, yet bounds writes too. This lock is released
      // before out_ is locked; holding both could deadlock with the peer writing the other way.
      MutexLock lock(in_->mu);
      if (Status s = expired(); !s.ok()) return s;
    }
    MutexLock lock(out_->mu);
    if (out_->readerGone) return Status::error(std::string(kReset));
    out_->data.append(data);
    out_->cv.notifyAll();
    return Status();
  }

  Status setDeadline(std::optional<Clock::time_point> deadline) override {
    MutexLock lock(in_->mu);
    in_->readDeadline = deadline;
    in_->cv.notifyAll();
    return Status();
  }

 private:
  Status expired() const REQUIRES(in_->mu) {
    if (in_->readDeadline && Clock::now() >= *in_->readDeadline) {
      return Status::error(std::string(kIoTimeout));
    }
    return Status();
  }

  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  RequestContext ctx_;
  std::shared_ptr<std::atomic<int>> live_;
  size_t readChunk_;
  RequestContext::Registration onCancel_;
};

}  // namespace

std::unique_ptr<Conn> FakeNetwork::Listener::accept(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  // The deadline is fixed before the loop, so spurious wakeups don't extend it. The queue is
  // tested again afterwards because a connection may arrive just as the wait times out.
  while (pending_.empty() && cv_.waitUntil(mu_, deadline)) {
  }
  if (pending_.empty()) return nullptr;
  std::unique_ptr<Conn> conn = std::move(pending_.front());
  pending_.pop_front();
  return conn;
}

// Shared with each connection, so one destroyed after the network can still decrement it.
FakeNetwork::FakeNetwork() : live_(std::make_shared<std::atomic<int>>(0)) {}
FakeNetwork::~FakeNetwork() = default;

std::shared_ptr<FakeNetwork::Listener> FakeNetwork::listen(const std::string& address) {
  MutexLock lock(mu_);
  auto listener = std::make_shared<Listener>();
  listeners_[address] = listener;
  return listener;
}

void FakeNetwork::serve(const std::string& address,
                        std::function<void(std::unique_ptr<Conn>)> onAccept,
                        size_t clientReadChunk) {
  auto listener = std::make_shared<Listener>();
  {
    MutexLock lock(listener->mu_);
    listener->onAccept_ = std::move(onAccept);
  }
  // Needs no lock: a dial can find the listener only once it is in listeners_ below.
  listener->clientReadChunk_ = clientReadChunk;
  MutexLock lock(mu_);
  listeners_[address] = listener;
}

void FakeNetwork::failDial(const std::string& address, Status status) {
  MutexLock lock(mu_);
  dialFailures_[address] = std::move(status);
}

void FakeNetwork::hangDial(const std::string& address) {
  MutexLock lock(mu_);
  hanging_[address] = true;
}

void FakeNetwork::scriptHandshake(const std::string& serverName, Handshake handshake) {
  MutexLock lock(mu_);
  handshakeScripts_[serverName] = std::move(handshake);
}

std::vector<std::string> FakeNetwork::dials() const {
  MutexLock lock(mu_);
  return dials_;
}

std::vector<FakeNetwork::HandshakeCall> FakeNetwork::handshakes() const {
  MutexLock lock(mu_);
  return handshakes_;
}

int FakeNetwork::liveConns() const { return live_->load(); }

StatusOr<std::unique_ptr<Conn>> FakeNetwork::dial(const RequestContext& ctx,
                                                  std::string_view address) {
  if (Status s = ctx.err(); !s.ok()) return s;
  const std::string key(address);
  std::shared_ptr<Listener> listener;
  bool hang = false;
  {
    MutexLock lock(mu_);
    dials_.push_back(key);
    // A scripted failure takes precedence over a hang, and a hang over a listener.
    if (auto it = dialFailures_.find(key); it != dialFailures_.end()) return it->second;
    hang = hanging_.count(key) > 0;
    if (auto it = listeners_.find(key); it != listeners_.end()) listener = it->second;
  }
  if (hang) {
    // mu_ is released by now, so other dials and test setup go on while this one hangs.
    ctx.wait();
    return ctx.err();
  }
  if (!listener) return Status::error("dial " + key + ": " + std::string(kRefused));
  auto toServer = std::make_shared<Pipe>();
  auto toClient = std::make_shared<Pipe>();
  std::function<void(std::unique_ptr<Conn>)> onAccept;
  {
    MutexLock lock(listener->mu_);
    onAccept = listener->onAccept_;
  }
  auto client =
      std::make_unique<FakeConn>(toClient, toServer, ctx, live_, listener->clientReadChunk_);
  // With a background context, the server end is not ended by cancelling the dial's context; it
  // notices only when the client end is destroyed.
  auto server =
      std::make_unique<FakeConn>(toServer, toClient, RequestContext::background(), live_, 0);
  if (onAccept) {
    // Runs before dial returns: what it writes is already buffered for the client, but a read for
    // client bytes would wait, since the caller has no connection yet.
    onAccept(std::move(server));
  } else {
    MutexLock lock(listener->mu_);
    listener->pending_.push_back(std::move(server));
    listener->cv_.notifyAll();
  }
  return std::unique_ptr<Conn>(std::move(client));
}

// Owns transport throughout. A failure return destroys it, which closes the connection for the
// peer; success moves it into the result.
TlsResult FakeNetwork::handshake(const RequestContext& ctx, std::unique_ptr<Conn> transport,
                                 const TlsSettings& settings) {
  TlsResult result;
  std::optional<Handshake> script;
  {
    MutexLock lock(mu_);
    handshakes_.push_back(HandshakeCall{settings.serverName, settings.alpn});
    if (auto it = handshakeScripts_.find(settings.serverName); it != handshakeScripts_.end()) {
      script = it->second;
    }
  }
  // Checked after recording, so unlike a dial, an attempt under an ended context still appears in
  // handshakes().
  if (Status s = ctx.err(); !s.ok()) {
    result.status = std::move(s);
    return result;
  }
  if (!script) {
    result.status = Status::error(std::string(kNoScript));
    return result;
  }
  if (script->awaitServerByte) {
    // Bounded like the real handshake: the context's deadline becomes the
    // transport's, and cancelling the context ends the wait.
    if (auto deadline = ctx.deadline()) transport->setDeadline(deadline).ignore();
    Conn& raw = *transport;
    // The clock's epoch lies in the past, so setting it as the deadline expires the waiting read
    // at once. The registration ends with this block, before transport is moved away.
    RequestContext::Registration onCancel =
        ctx.onCancel([&raw] { raw.setDeadline(Clock::time_point()).ignore(); });
    char byte;
    StatusOr<size_t> got = transport->read(&byte, 1);
    if (!got.ok() || *got == 0) {
      // Cancelling can surface from the read as a timeout, so the context is asked first for the
      // real cause. A read of 0 means the peer is gone.
      result.status = ctx.done()  ? ctx.err()
                      : !got.ok() ? got.status()
                                  : Status::error(std::string(kReset));
      return result;
    }
  }
  if (!script->status.ok()) {
    result.status = script->status;
    result.verificationFailed = script->verificationFailed;
    if (script->verificationFailed) result.peer.presented = script->peer.presented;
    return result;
  }
  result.peer = script->peer;
  result.conn = std::move(transport);
  return result;
}

}  // namespace tarvix::platform
