// Starting tarvix-host the way a browser does and exchanging one frame.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/status.h"

namespace tarvix::client {

// Opens the file named by the UTF-8 text `path` for reading in binary mode
// (on Windows by its UTF-16 name); nullptr when it cannot.
std::FILE* openForReading(const std::string& path);

// The host beside the running client ("<client dir>/tarvix-host", on
// Windows "<client dir>\\tarvix-host.exe").
StatusOr<std::string> hostBesideClient();

// The first entry of `allowed_origins` in native-host.json beside `hostPath`
// (links resolved): the caller origin the client presents.
StatusOr<std::string> callerFromManifest(const std::string& hostPath);

struct Exchange {
  std::string reply;  // the body of the first reply frame; empty when none came
  int exitStatus = -1;
};

// Starts `hostPath` with `caller` as its one argument and this process's
// environment (standard error passes through), sends `request` as one frame,
// reads one reply frame, then closes the host's input and waits for its exit.
// `timeoutMs` bounds the whole exchange; past it the host is killed. While
// the reply is awaited, `waiting` (when given) is called about four times a
// second with the milliseconds left.
StatusOr<Exchange> exchangeOne(const std::string& hostPath, const std::string& caller,
                               const std::string& request, int timeoutMs,
                               const std::function<void(int msLeft)>& waiting = {});

// The first entry of `allowed_origins` in the manifest file `manifest`
// (checked to be a regular file by the caller).
StatusOr<std::string> firstAllowedOrigin(const std::string& manifest);

// A fresh random request id (UUID text, version 4).
std::string randomRequestId();

}  // namespace tarvix::client
