/*
 * Turns command-line words into a checked Command, and a Command into the JSON request text for
 * the host. parseOptions cuts the line at the subcommand with parseTopLevel and gives the
 * remaining words to the status, probe or append parser. Those parsers share scanSubcommand, which
 * runs the getopt loop in scanArguments and folds the common options into the global ones. Parsing
 * stops at the first error, and the Command may then be partly filled, so it is usable only after
 * an OK status. buildRequest repeats none of these checks and relies on them having passed. getopt
 * keeps its state in process-wide variables, so two scans must not run at the same time.
 */
#include "client/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "client/host_exchange.h"
#include "host/run.h"
#include "json/reader.h"
#include "json/writer.h"
#include "probe/probe.h"
#include "report/report_directory.h"
#include "report/report_names.h"
#include "rules/route_policy.h"
#include "rules/target.h"
#include "wire/frame.h"

namespace tarvix::client {
namespace {

// Succeeds only when the whole text is one decimal number: "12x" stops at the x and fails the `ptr
// == end` test, and a value too large for long long comes back as an error code. from_chars
// accepts no leading space or plus sign. "-5" does parse, so rejecting negatives is left to the
// range check.
bool parseNumber(const std::string& text, long long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// A number within [low, high]; the message names the option and the range.
Status numberInRange(const std::string& option, const std::string& text, long long low,
                     long long high, const char* unit, long long& out) {
  if (!parseNumber(text, out)) {
    return Status::error(option + " needs a number, not \"" + text + "\"");
  }
  // `out` already holds the parsed number here, so after a range error the caller's field contains
  // the rejected value.
  if (out < low || out > high) {
    return Status::error(option + " " + text + " is outside the allowed range " +
                         std::to_string(low) + ".." + std::to_string(high) + " " + unit);
  }
  return Status();
}

Status readBatch(const std::string& path, std::string& out) {
  // A batch larger than a whole frame can never be sent.
  StatusOr<std::string> text = readFileLimited(path, kMaxFrameBody, "batch file ");
  if (!text.ok()) return text.status();
  out = std::move(text).value();
  json::Reader reader(out);
  // An empty file fails at peek and text after the first value fails at atEnd. Exactly one value
  // matters because buildRequest inserts this text unescaped: `1, 2` would otherwise break the
  // request object.
  if (reader.peek() == json::Kind::kEnd || !reader.skipValue() || !reader.atEnd()) {
    return Status::error("batch file " + path + " does not hold one JSON value");
  }
  return Status();
}

// Serves error messages only; a quote inside the text is not escaped.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Options are returned in the order given with duplicates kept, so the caller decides what a
// repeat means. With `stopAtOperand`, everything from the first operand on lands in `operands`
// unread, including words that look like options.
Status scanArguments(const std::vector<std::string>& args, std::span<const OptionDef> defs,
                     bool stopAtOperand, ScannedArguments& out) {
  out = {};
  // Owns the zero-terminated names that `longOptions` points into, so it must stay unchanged until
  // the loop below has ended.
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const OptionDef& s : defs) names.emplace_back(s.name);
  std::vector<option> longOptions;
  for (size_t i = 0; i < defs.size(); ++i) {
    // Codes start at 256, above every character value, so an option's code cannot be mistaken for
    // 'h', ':', '?' or the operand code 1. Subtracting 256 gives the index back into `defs`.
    longOptions.push_back(option{names[i].c_str(),
                                 defs[i].takesValue ? required_argument : no_argument, nullptr,
                                 256 + static_cast<int>(i)});
  }
  // getopt_long finds the end of the table by this all-zero entry.
  longOptions.push_back(option{nullptr, 0, nullptr, 0});

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  // getopt skips argv[0] as the program name, so without this word the first real argument would
  // be lost.
  storage.emplace_back("tarvix-client");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  // "+": stop at the first operand; "-": operands in order as code 1; ":":
  // a missing value is reported as ':'. Only "-h" is a short option.
  const char* shortOptions = stopAtOperand ? "+:h" : "-:h";
  // One parse scans two argument lists, so a position left over from the first must not carry into
  // the second.
  optind = 0;  // a full re-initialisation (glibc)
  // Keeps getopt from printing messages itself; errors travel in the returned Status.
  opterr = 0;
  while (true) {
    // Taken before the call because getopt_long moves optind past the word it consumes. The
    // initial 0 stands for index 1, the first word after the program name.
    const int before = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc, argv.data(), shortOptions, longOptions.data(), nullptr);
    if (c == -1) break;
    // The word that holds the option, without any "=value".
    const std::string word = before < argc ? storage[static_cast<size_t>(before)] : "";
    const std::string name = word.substr(0, word.find('='));
    if (c == 1) {
      out.operands.emplace_back(optarg);
    } else if (c == 'h') {
      out.options.emplace_back("help", "");
    } else if (c >= 256) {
      const OptionDef& def = defs[static_cast<size_t>(c - 256)];
      // The name comes from the table, not from the typed word, because getopt_long accepts unique
      // abbreviations: "--time=5000" is recorded as "timeout" with "5000".
      out.options.emplace_back(std::string(def.name),
                               def.takesValue && optarg != nullptr ? optarg : "");
    } else if (optopt >= 256 && static_cast<size_t>(optopt - 256) < defs.size() &&
               word.find('=') != std::string::npos &&
               !defs[static_cast<size_t>(optopt - 256)].takesValue) {
      // A value given to an option without one: glibc reports '?', the BSD
      // getopt_long of MinGW ':'.
      return Status::error(name + " takes no value");
    } else if (c == ':') {
      return Status::error(name + " needs a value");
    } else {
      // '?': unknown or ambiguous.
      if (optopt != 0 && optopt < 256 && word.rfind("--", 0) != 0) {
        return Status::error("unknown option -" + std::string(1, static_cast<char>(optopt)));
      }
      return Status::error("unknown option " + name);
    }
  }
  // Collects what getopt left unread: the words after "--", or the first operand and all that
  // follows it when scanning stops there.
  for (int i = optind; i < argc; ++i) out.operands.push_back(storage[static_cast<size_t>(i)]);
  return Status();
}

namespace {

// A repeated option overwrites the earlier value. Names not listed here are ignored without an
// error, so callers sort out their own options first.
Status applyCommon(const std::string& name, const std::string& value, GlobalOptions& global) {
  if (name == "json") {
    global.json = true;
  } else if (name == "host") {
    if (value.empty()) return Status::error("--host needs a path");
    global.hostPath = value;
  } else if (name == "caller") {
    if (!isCallerOrigin(value)) {
      return Status::error("--caller " + quoted(value) +
                           " is not an extension origin (chrome-extension:// and 32 letters a "
                           "to p)");
    }
    global.caller = value;
  } else if (name == "help") {
    global.help = true;
  }
  return Status();
}

bool isCommon(const std::string& name) {
  return std::any_of(std::begin(kCommonOptions), std::end(kCommonOptions),
                     [&](const OptionDef& s) { return s.name == name; });
}

}  // namespace

// Splits at the first operand: "--json probe --timeout 5000" sets json, makes "probe" the
// subcommand and leaves "--timeout" and "5000" in `rest` for the subcommand's own scan.
Status parseTopLevel(const std::vector<std::string>& args, TopLevel& out) {
  std::vector<OptionDef> defs(std::begin(kCommonOptions), std::end(kCommonOptions));
  defs.push_back({"version", false});
  ScannedArguments scanned;
  if (Status s = scanArguments(args, defs, true, scanned); !s.ok()) return s;
  for (const auto& [name, value] : scanned.options) {
    if (name == "version") {
      out.version = true;
    } else if (Status s = applyCommon(name, value, out.global); !s.ok()) {
      return s;
    }
  }
  if (!scanned.operands.empty()) {
    out.subcommand = scanned.operands.front();
    out.rest.assign(scanned.operands.begin() + 1, scanned.operands.end());
  }
  return Status();
}

// Accepts the common options after the subcommand too. They are applied on top of what `global`
// already holds, so in "--host a probe --host b" the host is b. Only the subcommand's own options
// reach `out.options`.
Status scanSubcommand(const std::vector<std::string>& args, std::span<const OptionDef> own,
                      GlobalOptions& global, ScannedArguments& out) {
  std::vector<OptionDef> defs(std::begin(kCommonOptions), std::end(kCommonOptions));
  defs.insert(defs.end(), own.begin(), own.end());
  ScannedArguments scanned;
  if (Status s = scanArguments(args, defs, false, scanned); !s.ok()) return s;
  out.operands = std::move(scanned.operands);
  out.options.clear();
  for (auto& [name, value] : scanned.options) {
    if (isCommon(name)) {
      if (Status s = applyCommon(name, value, global); !s.ok()) return s;
    } else {
      out.options.emplace_back(std::move(name), std::move(value));
    }
  }
  return Status();
}

Status parseStatusArgs(const std::vector<std::string>& args, Command& out) {
  out.op = "status";
  ScannedArguments scanned;
  if (Status s = scanSubcommand(args, {}, out.global, scanned); !s.ok()) return s;
  // Help returns before the operand check, so the command may be incomplete and `global.help` has
  // to be looked at before it is used.
  if (out.global.help) return Status();
  if (!scanned.operands.empty()) return Status::error("status takes no operand");
  return Status();
}

namespace {

constexpr OptionDef kProbeOptions[] = {
    {"allow", true}, {"route", true},         {"proxy", true},
    {"pac", true},   {"allow-direct", false}, {"timeout", true},
};

constexpr OptionDef kAppendOptions[] = {{"file", true}, {"dir", true}, {"retention", true}};

}  // namespace

Status parseProbeArgs(const std::vector<std::string>& args, Command& out) {
  out.op = "probe";
  ScannedArguments scanned;
  if (Status s = scanSubcommand(args, kProbeOptions, out.global, scanned); !s.ok()) return s;
  if (out.global.help) return Status();
  bool routeGiven = false;
  for (const auto& [name, value] : scanned.options) {
    if (name == "allow") {
      if (Status s = rules::validScope(value); !s.ok()) {
        return Status::error("--allow " + quoted(value) + " is not a scope: " + s.message());
      }
      // Scopes accumulate over repeated --allow options, while for the other options with a value
      // the last one wins.
      out.allow.push_back(value);
    } else if (name == "route") {
      if (value != "direct" && value != "fixed" && value != "pac" && value != "system") {
        return Status::error("--route is direct, fixed, pac or system, not " + quoted(value));
      }
      out.route = value;
      routeGiven = true;
    } else if (name == "proxy") {
      out.proxyUrl = value;
    } else if (name == "pac") {
      out.pacUrl = value;
    } else if (name == "allow-direct") {
      out.allowDirect = true;
    } else if (name == "timeout") {
      if (Status s = numberInRange("--timeout", value, probe::kMinTimeoutMs, probe::kMaxTimeoutMs,
                                   "ms", out.timeoutMs);
          !s.ok()) {
        return s;
      }
    }
  }
  if (scanned.operands.size() != 1) return Status::error("probe takes one ORIGIN");
  out.origin = scanned.operands[0];
  if (StatusOr<rules::Url> target = rules::parseTarget(out.origin); !target.ok()) {
    return Status::error("ORIGIN " + quoted(out.origin) + " is not an HTTPS origin (" +
                         target.status().message() + ")");
  }
  // --proxy and --pac say which route they belong to.
  if (!routeGiven && !out.proxyUrl.empty() && out.pacUrl.empty()) out.route = "fixed";
  // With both --proxy and --pac and no --route, neither inference applies. The two checks below
  // require different routes, so one of them rejects the pair whatever the route is.
  if (!routeGiven && !out.pacUrl.empty() && out.proxyUrl.empty()) out.route = "pac";
  if (!out.proxyUrl.empty() && out.route != "fixed") {
    return Status::error("--proxy belongs to --route fixed, not --route " + out.route);
  }
  if (!out.pacUrl.empty() && out.route != "pac") {
    return Status::error("--pac belongs to --route pac, not --route " + out.route);
  }
  if (out.route == "fixed") {
    if (out.proxyUrl.empty()) return Status::error("--route fixed needs --proxy URL");
    StatusOr<rules::Url> proxy = rules::parseProxy(out.proxyUrl);
    long long port = 0;
    // Reached before the general failure so that a URL that parses but carries a port such as
    // 70000 gets a message about the port. An empty port is not judged here.
    if (proxy.ok() && !proxy->port.empty() &&
        (!parseNumber(proxy->port, port) || port < 1 || port > 65535)) {
      return Status::error("--proxy " + quoted(out.proxyUrl) + " has no valid port (1..65535)");
    }
    if (!proxy.ok()) {
      return Status::error("--proxy " + quoted(out.proxyUrl) +
                           " is not a proxy URL (http:// or https://, a host and a port, no "
                           "user, path or query)");
    }
  }
  if (out.route == "pac") {
    if (out.pacUrl.empty()) return Status::error("--route pac needs --pac URL");
    if (Status s = rules::validateRoute({"pac", "", out.pacUrl, false}); !s.ok()) {
      return Status::error("--pac " + quoted(out.pacUrl) +
                           " is not a PAC script URL (http:// or https://)");
    }
  }
  // The default scope is the probed origin itself. An explicit --allow replaces this default, and
  // the origin is not added to it.
  if (out.allow.empty()) out.allow.push_back(out.origin);
  // A direct route is refused without allowDirect; asking for one says it.
  if (out.route == "direct") out.allowDirect = true;
  return Status();
}

Status parseAppendArgs(const std::vector<std::string>& args, Command& out) {
  out.op = "append";
  ScannedArguments scanned;
  if (Status s = scanSubcommand(args, kAppendOptions, out.global, scanned); !s.ok()) return s;
  if (out.global.help) return Status();
  for (const auto& [name, value] : scanned.options) {
    if (name == "file") {
      if (!report::validReportFilename(value)) {
        return Status::error("--file " + quoted(value) +
                             " is not a report name (7 to 70 letters, digits, \".\", \"_\" or "
                             "\"-\", starting with a letter or digit and ending in \".jsonl\")");
      }
      out.file = value;
    } else if (name == "dir") {
      if (!report::validReportDirectory(value)) {
        return Status::error("--dir " + quoted(value) +
                             " is not a relative report directory (a relative path of names "
                             "without <>:\"|?*, no device names, none ending in \".\" or \" \")");
      }
      out.dir = value;
    } else if (name == "retention") {
      if (Status s = numberInRange("--retention", value, kMinRetentionDays, kMaxRetentionDays,
                                   "days", out.retentionDays);
          !s.ok()) {
        return s;
      }
    }
  }
  if (out.file.empty()) return Status::error("append needs --file NAME");
  if (scanned.operands.size() != 1) return Status::error("append takes one BATCH-FILE");
  out.batchPath = scanned.operands[0];
  // The file is read last, once every argument has passed, so a usage error is reported without
  // touching it.
  return readBatch(out.batchPath, out.batch);
}

Status parseOptions(const std::vector<std::string>& args, Command& out) {
  TopLevel top;
  if (Status s = parseTopLevel(args, top); !s.ok()) return s;
  // Must precede the subcommand parser, which adds its own common options to these values.
  out.global = top.global;
  if (top.subcommand.empty()) return Status::error("no subcommand given");
  if (top.subcommand == "status") return parseStatusArgs(top.rest, out);
  if (top.subcommand == "probe") return parseProbeArgs(top.rest, out);
  if (top.subcommand == "append") return parseAppendArgs(top.rest, out);
  return Status::error("unknown subcommand " + quoted(top.subcommand));
}

StatusOr<std::string> readFileLimited(const std::string& path, size_t limit,
                                      std::string_view what) {
  const std::string named = std::string(what) + path;
  std::FILE* file = openForReading(path);
  if (file == nullptr) return Status::error("cannot read " + named);
  // One byte more than the limit reveals an oversized file without asking for its size. With a
  // limit of 10, a 10-byte file reads 10 and passes, while any longer file reads 11 and is
  // refused.
  std::string out(limit + 1, '\0');
  const size_t got = std::fread(out.data(), 1, out.size(), file);
  // Has to be asked before fclose, after which the stream can no longer be used.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Status::error("cannot read " + named);
  out.resize(got);
  if (out.size() > limit) {
    return Status::error(named + " is larger than " + std::to_string(limit) + " bytes");
  }
  return out;
}

int exchangeTimeoutMs(const Command& command) {
  // The host bounds an append by its 6-second lock wait and answers a status
  // at once.
  constexpr long long kHostAppendMs = 6000;
  // Added to the host's own bound so that its answer can arrive before the client's deadline.
  // Append and status get 6000 + 10000 = 16000 ms; a negative probe timeout counts as 0 and gives
  // 10000 ms.
  constexpr long long kMarginMs = 10000;
  long long hostMs = kHostAppendMs;
  if (command.op == "probe") {
    // Clamped before any arithmetic, for a Command not made by the parser.
    hostMs = std::clamp<long long>(command.timeoutMs, 0, probe::kMaxTimeoutMs);
  }
  return static_cast<int>(hostMs + kMarginMs);
}

// A status request carries only version, id and op. Empty optional fields are left out, not sent
// as empty strings.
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
