// tarvix-client: the administrator's diagnostic command. Starts tarvix-host as
// a browser would, sends one request built from the arguments and prints the
// reply.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/host_exchange.h"
#include "client/options.h"
#include "client/render.h"
#include "client/trace_explain.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "tarvix-client: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvix::client;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Command command;
  if (tarvix::Status s = parseOptions(args, command); !s.ok()) {
    std::fprintf(stderr, "tarvix-client: %s\n\n%s", s.message().c_str(), kUsage);
    return 2;
  }
  std::string host = command.hostPath;
  if (host.empty()) {
    tarvix::StatusOr<std::string> beside = hostBesideClient();
    if (!beside.ok()) return fail(beside.status().message());
    host = *beside;
  }
  tarvix::StatusOr<std::string> caller = callerFromManifest(host);
  if (!caller.ok()) return fail(caller.status().message());

  const std::string id = randomRequestId();
  const std::string request = buildRequest(command, id);
  // A probe's host traces into a private file: what it says explains a
  // failure.
  const std::unique_ptr<TraceCapture> trace =
      command.op == "probe" ? TraceCapture::start() : nullptr;
  tarvix::StatusOr<Exchange> exchange =
      exchangeOne(host, *caller, request, exchangeTimeoutMs(command));
  if (!exchange.ok()) return fail(exchange.status().message());
  if (exchange->reply.empty()) {
    return fail("the host gave no reply (exit status " + std::to_string(exchange->exitStatus) +
                ")");
  }
  tarvix::Reply reply;
  if (tarvix::Status s = decodeReply(exchange->reply, reply); !s.ok()) {
    std::fprintf(stdout, "%s\n", exchange->reply.c_str());
    return fail(s.message());
  }
  if (command.json) {
    std::fprintf(stdout, "%s\n", exchange->reply.c_str());
  } else {
    std::fprintf(stdout, "host:      %s\ncaller:    %s\n%s", host.c_str(), caller->c_str(),
                 renderReply(command, reply, static_cast<int64_t>(std::time(nullptr))).c_str());
    TraceRecord traced;
    if (!reply.OK && trace && findTraceLine(trace->read(), id, traced)) {
      for (const std::string& line : explainProbeFailure(traced)) {
        std::fprintf(stdout, "%s\n", line.c_str());
      }
    }
  }
  return reply.OK ? 0 : 1;
}
