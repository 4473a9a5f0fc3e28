#include "client/options.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "json/writer.h"
#include "probe/probe.h"
#include "wire/frame.h"

namespace tarvix::client {
namespace {

bool parseNumber(const std::string& text, long long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

Status readBatch(const std::string& path, std::string& out) {
  // A batch larger than a whole frame can never be sent.
  StatusOr<std::string> text = readFileLimited(path, kMaxFrameBody, "batch file ");
  if (!text.ok()) return text.status();
  out = std::move(text).value();
  json::Reader reader(out);
  if (reader.peek() == json::Kind::kEnd || !reader.skipValue() || !reader.atEnd()) {
    return Status::error("batch file " + path + " does not hold one JSON value");
  }
  return Status();
}

}  // namespace

StatusOr<std::string> readFileLimited(const std::string& path, size_t limit,
                                      std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  const std::string named = std::string(what) + path;
  if (!in) return Status::error("cannot read " + named);
  std::string out(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return Status::error("cannot read " + named);
  out.resize(static_cast<size_t>(in.gcount()));
  if (out.size() > limit) {
    return Status::error(named + " is larger than " + std::to_string(limit) + " bytes");
  }
  return out;
}

Status parseOptions(const std::vector<std::string>& args, Command& out) {
  std::vector<std::string> words;
  // Options that take a value, per operation.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& dest) -> Status {
      if (i + 1 >= args.size()) return Status::error(a + " needs a value");
      dest = args[++i];
      return Status();
    };
    auto number = [&](long long& dest) -> Status {
      std::string text;
      if (Status s = value(text); !s.ok()) return s;
      if (!parseNumber(text, dest))
        return Status::error(a + " needs a number, not \"" + text + "\"");
      return Status();
    };
    Status s;
    if (a == "--json") {
      out.json = true;
    } else if (a == "--host") {
      s = value(out.hostPath);
    } else if (a == "--allow") {
      out.allow.emplace_back();
      s = value(out.allow.back());
    } else if (a == "--route") {
      s = value(out.route);
      if (s.ok() && out.route != "direct" && out.route != "fixed" && out.route != "pac" &&
          out.route != "system") {
        s = Status::error("--route is direct, fixed, pac or system, not \"" + out.route + "\"");
      }
    } else if (a == "--proxy") {
      s = value(out.proxyUrl);
    } else if (a == "--pac") {
      s = value(out.pacUrl);
    } else if (a == "--allow-direct") {
      out.allowDirect = true;
    } else if (a == "--timeout") {
      s = number(out.timeoutMs);
    } else if (a == "--file") {
      s = value(out.file);
    } else if (a == "--dir") {
      s = value(out.dir);
    } else if (a == "--retention") {
      s = number(out.retentionDays);
      out.hasRetention = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      s = Status::error("unknown option " + a);
    } else {
      words.push_back(a);
    }
    if (!s.ok()) return s;
  }
  if (words.empty()) return Status::error("no operation given");
  out.op = words[0];
  const size_t operands = words.size() - 1;
  const bool probeOptions = !out.allow.empty() || out.route != "system" || !out.proxyUrl.empty() ||
                            !out.pacUrl.empty() || out.allowDirect ||
                            out.timeoutMs != kDefaultTimeoutMs;
  const bool appendOptions = !out.file.empty() || !out.dir.empty() || out.hasRetention;
  if (out.op == "status") {
    if (operands != 0) return Status::error("status takes no operand");
    if (probeOptions || appendOptions) return Status::error("status takes no option");
    return Status();
  }
  if (out.op == "probe") {
    if (operands != 1) return Status::error("probe takes one ORIGIN");
    if (appendOptions) return Status::error("--file, --dir and --retention belong to append");
    out.origin = words[1];
    if (out.allow.empty()) out.allow.push_back(out.origin);
    // A direct route is refused without allowDirect; asking for one says it.
    if (out.route == "direct") out.allowDirect = true;
    return Status();
  }
  if (out.op == "append") {
    if (operands != 1) return Status::error("append takes one BATCH-FILE");
    if (probeOptions) return Status::error("probe options do not apply to append");
    if (out.file.empty()) return Status::error("append needs --file NAME");
    out.batchPath = words[1];
    return readBatch(out.batchPath, out.batch);
  }
  return Status::error("unknown operation \"" + out.op + "\"");
}

int exchangeTimeoutMs(const Command& command) {
  // The host bounds an append by its 6-second lock wait and answers a status
  // at once.
  constexpr long long kHostAppendMs = 6000;
  constexpr long long kMarginMs = 10000;
  long long hostMs = kHostAppendMs;
  if (command.op == "probe") {
    // Clamped before any arithmetic: the text may hold any 64-bit value.
    hostMs = std::clamp<long long>(command.timeoutMs, 0, probe::kMaxTimeoutMs);
  }
  return static_cast<int>(hostMs + kMarginMs);
}

std::string buildRequest(const Command& command, const std::string& id) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.name("version");
  w.integer(2);
  w.name("id");
  w.string(id);
  w.name("op");
  w.string(command.op);
  if (command.op == "probe") {
    w.name("origin");
    w.string(command.origin);
    w.name("timeoutMs");
    w.integer(command.timeoutMs);
    w.name("allowOrigins");
    w.stringArray(command.allow);
    w.name("route");
    w.beginObject();
    w.name("mode");
    w.string(command.route);
    if (!command.proxyUrl.empty()) {
      w.name("proxyUrl");
      w.string(command.proxyUrl);
    }
    if (!command.pacUrl.empty()) {
      w.name("pacUrl");
      w.string(command.pacUrl);
    }
    w.name("allowDirect");
    w.boolean(command.allowDirect);
    w.endObject();
  } else if (command.op == "append") {
    if (!command.dir.empty()) {
      w.name("reportDirectory");
      w.string(command.dir);
    }
    w.name("filename");
    w.string(command.file);
    w.name("retentionDays");
    w.integer(command.retentionDays);
    w.name("batch");
    w.integer(0);  // placeholder, replaced by the batch text below
  }
  w.endObject();
  if (command.op == "append") {
    // The batch goes through as the file's own JSON text.
    out.replace(out.size() - 2, 1, command.batch);
  }
  return out;
}

}  // namespace tarvix::client
