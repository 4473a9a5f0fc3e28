// tarvix-host: wires the platform to the program and turns its result into
// the exit status.
#include <string>

#include "host/run.h"
#include "platform/files.h"
#include "platform/identity_store.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/random.h"

int main(int argc, char** argv) {
  auto process = tarvix::platform::makeProcess(argc, argv);
  auto identity = tarvix::platform::makeIdentityStore();
  auto random = tarvix::platform::makeRandomSource();
  auto files = tarvix::platform::makeFiles();
  auto network = tarvix::platform::makeNetwork();
  tarvix::HostServices services;
  services.identity = identity.get();
  services.files = files.get();
  services.network = network.get();
  const tarvix::Status result = tarvix::run(*process, services, *random);
  if (result.ok()) return 0;
  process->standardError().write("Tarvix: " + result.message() + "\n").ignore();
  return 1;
}
