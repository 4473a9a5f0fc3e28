// A program that speaks frames (the built host or its floor) started over
// two pipes, and the blocking reads and writes that the benchmarks drive it
// with, one frame at a time. POSIX; header-only, so that every benchmark
// builds it with its own flags.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/frame_length.h"

namespace tarvix::bench {

// A child's process id and this side's ends of its standard input and
// output.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// Starts argv[0] with the arguments argv and the whole environment env, its
// standard input and output on pipes whose ends here are close-on-exec.
// Ends this process when it cannot: no benchmark goes on without it.
inline Child spawnOverPipes(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env) {
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  return {pid, inPipe[1], outPipe[0]};
}

// Reads exactly n bytes; false at the end of input or on a failure first.
inline bool readFull(int fd, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = ::read(fd, buf + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// Writes all of data; false when the reader has gone or on a failure.
inline bool writeFull(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// The body of the next frame; empty when the input ends or fails first (a
// frame's body is never empty).
inline std::string readReply(int fd) {
  char header[kFrameLengthSize];
  if (!readFull(fd, header, kFrameLengthSize)) return "";
  std::string body(decodeFrameLength(header), '\0');
  if (!readFull(fd, body.data(), body.size())) return "";
  return body;
}

}  // namespace tarvix::bench
