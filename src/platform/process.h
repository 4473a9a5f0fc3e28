// Process facts: the command line, the executable's directory, the standard
// streams, environment variables and reading a file by directory and name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/streams.h"

namespace tarvix::platform {

class Process {
 public:
  virtual ~Process() = default;
  // The command line as UTF-8, program name first.
  virtual const std::vector<std::string>& arguments() const = 0;
  // The directory holding the running executable (links resolved), or the
  // platform's failure.
  virtual StatusOr<std::string> executableDirectory() const = 0;
  virtual ByteReader& standardInput() = 0;
  virtual ByteWriter& standardOutput() = 0;
  virtual ByteWriter& standardError() = 0;
  // The value of an environment variable; nullopt when unset.
  virtual std::optional<std::string> environment(std::string_view name) const = 0;
  // Opens the regular file `name` inside `directory` for reading. Never
  // waits: anything else (a FIFO, a device, a directory) fails.
  virtual StatusOr<std::unique_ptr<ByteReader>> openFile(const std::string& directory,
                                                         std::string_view name) const = 0;
};

// The facts of the running process for main. On POSIX it also makes writes
// to a closed pipe fail instead of ending the process.
std::unique_ptr<Process> makeProcess(int argc, char** argv);

}  // namespace tarvix::platform
