// tarvix-client status: the host's status and the installation identity.
#include "client/commands.h"

namespace tarvix::client {

int runStatus(const std::vector<std::string>& args, const GlobalOptions& global) {
  Command command;
  command.global = global;
  if (Status s = parseStatusArgs(args, command); !s.ok()) return usageError("status", s.message());
  if (command.global.help) return printHelp("status");
  return exchangeAndPrint(command);
}

}  // namespace tarvix::client
