// tarvix-client append: one report batch stored by the host.
#include "client/commands.h"

namespace tarvix::client {

int runAppend(const std::vector<std::string>& args, const GlobalOptions& global) {
  Command command;
  command.global = global;
  if (Status s = parseAppendArgs(args, command); !s.ok()) return usageError("append", s.message());
  if (command.global.help) return printHelp("append");
  return exchangeAndPrint(command);
}

}  // namespace tarvix::client
