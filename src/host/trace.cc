/*
 * Runs one request through handle and appends one line of JSON about it to the trace file.
 * tracedHandle puts a RequestTrace into the context, calls handle, then gives the times, the
 * request, the reply and a snapshot of the trace to encodeTraceLine. The reply is returned whether
 * or not the line could be written. services.trace must not be null, since it is used without a
 * test.
 */
#include "host/trace.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "host/handle.h"
#include "json/writer.h"
#include "platform/trace_file.h"

namespace tarvix {
namespace {

// "2026-12-18T08:30:00.123Z".
std::string utcText(int64_t unixMs) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unixMs)};
  // floor rounds down even before 1970, so the time of day is never negative: -1 ms gives
  // 1969-12-31 and 23:59:59.999, where truncation would give 1970-01-01 and -1 ms.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> clock(t - day);
  char text[32];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

}  // namespace

// The request and reply pointers in facts must be set. Keys such as gap and failedPhase are
// written even when empty, while route, helper and notes are left out when there is nothing to
// tell, so readers must allow for missing keys.
std::string encodeTraceLine(const TraceLineFacts& facts, const RequestTrace::Snapshot& trace) {
  const Request& request = *facts.request;
  const Reply& reply = *facts.reply;
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.name("time");
  w.string(utcText(facts.unixMs));
  w.name("pid");
  w.integer(facts.pid);
  w.name("id");
  w.string(request.ID);
  w.name("op");
  w.string(request.Op);
  w.name("caller");
  w.string(facts.caller);
  w.name("ok");
  w.boolean(reply.OK);
  w.name("gap");
  w.string(reply.Gap);
  w.name("elapsedMs");
  w.decimal(facts.elapsedMs);
  if (request.Op == "probe") {
    w.name("origin");
    w.string(request.Origin);
  }
  if (request.Op == "append") {
    w.name("file");
    w.string(request.Filename);
    w.name("bytes");
    // Only the batch's size is recorded, not its content.
    w.integer(static_cast<int64_t>(request.Batch.size()));
  }
  if (trace.hasRoute) {
    w.name("route");
    w.beginObject();
    w.name("mode");
    w.string(trace.routeMode);
    w.name("chosen");
    w.string(trace.routeChosen);
    w.endObject();
  }
  w.name("phases");
  w.beginArray();
  for (const TracePhase& p : trace.phases) {
    w.beginObject();
    w.name("name");
    w.string(p.name);
    w.name("ms");
    w.decimal(p.ms);
    if (!p.error.empty()) {
      w.name("error");
      w.string(p.error);
    }
    if (!p.status.empty()) {
      w.name("status");
      w.string(p.status);
    }
    if (!p.alert.empty()) {
      w.name("alert");
      w.string(p.alert);
    }
    w.endObject();
  }
  w.endArray();
  // A request that succeeded has no failed phase, whatever was tried on the
  // way (an address that refused before another answered).
  w.name("failedPhase");
  w.string(reply.OK ? std::string() : trace.failedPhase);
  w.name("error");
  w.string(reply.OK ? std::string() : trace.error);
  if (trace.hasHelper) {
    w.name("helper");
    w.beginObject();
    w.name("code");
    w.integer(trace.helper.code);
    w.name("message");
    w.string(trace.helper.message);
    w.name("exit");
    w.string(trace.helper.exit);
    w.endObject();
  }
  if (!trace.notes.empty()) {
    w.name("notes");
    w.beginArray();
    for (const std::string& n : trace.notes) w.string(n);
    w.endArray();
  }
  w.endObject();
  // The newline ends the record, keeping appended records one to a line.
  out.push_back('\n');
  return out;
}

Reply tracedHandle(const RequestContext& ctx, const Request& request, const HostResources& services,
                   std::string_view caller) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A request that carries no accept time counts from now. Otherwise the elapsed time also covers
  // any wait between acceptance and this call.
  const Clock::time_point accepted =
      request.accepted != Clock::time_point() ? request.accepted : now;
  // Steady time has no calendar date, so the accept time is found by going back from the wall
  // clock: accepted 40 ms ago at 08:30:00.163 gives 08:30:00.123.
  const auto wallAccepted =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - accepted);
  auto trace = std::make_shared<RequestTrace>(accepted);
  const RequestContext traced = ctx.withTrace(trace);
  // This call is outside the try block, so an exception from it leaves the function and no line is
  // written.
  Reply reply = handle(traced, request, services);
  traced.cancel();

  TraceLineFacts facts;
  facts.unixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(wallAccepted.time_since_epoch())
          .count();
  facts.pid = services.processId;
  facts.caller = caller;
  facts.request = &request;
  facts.reply = &reply;
  facts.elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - accepted).count();
  try {
    services.trace->append(encodeTraceLine(facts, trace->snapshot()));
  } catch (...) {
    // A line that cannot be made (no memory) is dropped like one that
    // cannot be written.
  }
  return reply;
}

}  // namespace tarvix
