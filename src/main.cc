// tarvix-host: wires the platform to the program and turns its result into
// the exit status.
#include <string>

#include "host/run.h"
#include "platform/files.h"
#include "platform/posix/process_posix.h"

int main(int argc, char** argv) {
  auto process = tarvix::platform::makePosixProcess(argc, argv);
  auto identity = tarvix::platform::makePosixIdentityStore();
  auto random = tarvix::platform::makePosixRandomSource();
  tarvix::HostServices services;
  services.identity = identity.get();
  auto files = tarvix::platform::makeFiles();
  services.files = files.get();
  const tarvix::Status result = tarvix::run(*process, services, *random);
  if (result.ok()) return 0;
  process->standardError().write("Tarvix: " + result.message() + "\n").ignore();
  return 1;
}
