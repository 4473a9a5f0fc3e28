// tarvix-client: the administrator's diagnostic command. Reads the common
// options and the subcommand's name, and hands the rest to the subcommand
// (commands.h).
#include <cstdio>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/options.h"

#ifndef TARVIX_VERSION
#define TARVIX_VERSION "unknown"
#endif

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/windows_error.h"
#endif

namespace {

int run(const std::vector<std::string>& args) {
  using namespace tarvix::client;
  TopLevel top;
  if (tarvix::Status s = parseTopLevel(args, top); !s.ok()) return usageError("", s.message());
  if (top.version) {
    std::fputs("tarvix-client " TARVIX_VERSION "\n", stdout);
    return kExitOk;
  }
  if (top.subcommand.empty()) {
    if (top.global.help) return printHelp("");
    std::fputs(("tarvix-client: no subcommand given\n\n" + programUsage()).c_str(), stderr);
    return kExitUsage;
  }
  const Subcommand* command = findSubcommand(top.subcommand);
  if (command == nullptr) {
    return usageError("", "unknown subcommand \"" + top.subcommand + "\"");
  }
  if (command->run == nullptr) {
    return toolFailure(std::string(command->name) + " is not part of this build of tarvix-client");
  }
  return command->run(top.rest, top.global);
}

}  // namespace

#ifdef _WIN32
// The arguments as UTF-8, from the UTF-16 command line; the console shows
// the UTF-8 output as such.
int wmain(int argc, wchar_t** argv) {
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tarvix::platform::toUtf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
