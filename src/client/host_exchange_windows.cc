// Starting tarvix-host.exe the way a browser does on Windows: the caller
// origin as its one argument, standard input and output on pipes of this
// process, standard error passed through. The client's ends of the pipes are
// named pipes opened for overlapped I/O, so that every wait is bounded by the
// exchange's deadline; a host that has not finished by then is terminated.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "client/host_exchange.h"
#include "platform/windows/handle.h"
#include "platform/windows/windows_error.h"
#include "wire/frame.h"
#include "wire/frame_length.h"

namespace tarvix::client {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueHandle;
using platform::windowsError;

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One argument of a command line, quoted so that CommandLineToArgvW and the
// C runtime give it back unchanged.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

// A pipe whose first end (this process's) is overlapped and whose second
// (the host's) is inheritable. `inbound`: this process reads.
struct Pipe {
  UniqueHandle mine;
  UniqueHandle theirs;
};

StatusOr<Pipe> makePipe(bool inbound) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\tarvix-client-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  Pipe pipe;
  pipe.mine = UniqueHandle(::CreateNamedPipeW(
      name.c_str(),
      (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!pipe.mine.valid()) return windowsError(::GetLastError(), "CreateNamedPipe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.theirs =
      UniqueHandle(::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inherit,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.theirs.valid()) return windowsError(::GetLastError(), "opening the host's pipe");
  return pipe;
}

enum class Io { kDone, kEnded, kTimedOut };

// One overlapped read or write of up to `n` bytes, waited for until
// `deadline` in slices that call `waiting` (when given). A transfer still
// pending at the deadline is cancelled.
Io transfer(HANDLE h, bool write, char* data, DWORD n, DWORD& done, Clock::time_point deadline,
            const std::function<void(int)>& waiting) {
  constexpr int kSliceMs = 250;
  done = 0;
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return Io::kEnded;
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  const BOOL started =
      write ? ::WriteFile(h, data, n, nullptr, &ov) : ::ReadFile(h, data, n, nullptr, &ov);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return Io::kEnded;
  for (;;) {
    const int left = remainingMs(deadline);
    const DWORD slice = static_cast<DWORD>(waiting ? std::min(left, kSliceMs) : left);
    const DWORD w = ::WaitForSingleObject(event.get(), slice);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_TIMEOUT && waiting && left > kSliceMs) {
      waiting(remainingMs(deadline));
      continue;
    }
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &done, TRUE);
    return Io::kTimedOut;
  }
  if (!::GetOverlappedResult(h, &ov, &done, FALSE) || done == 0) return Io::kEnded;
  return Io::kDone;
}

Io transferAll(HANDLE h, bool write, char* data, size_t n, Clock::time_point deadline,
               const std::function<void(int)>& waiting) {
  size_t got = 0;
  while (got < n) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - got, 1 << 20));
    const Io io = transfer(h, write, data + got, chunk, done, deadline, waiting);
    if (io != Io::kDone) return io;
    got += done;
  }
  return Io::kDone;
}

}  // namespace

std::FILE* openForReading(const std::string& path) {
  StatusOr<std::wstring> name = platform::toWide(path);
  return name.ok() ? ::_wfopen(name->c_str(), L"rb") : nullptr;
}

StatusOr<std::string> hostBesideClient() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return windowsError(::GetLastError(), "GetModuleFileName");
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return directoryOf(platform::toUtf8(self)) + "\\tarvix-host.exe";
}

StatusOr<std::string> callerFromManifest(const std::string& hostPath) {
  StatusOr<std::wstring> wide = platform::toWide(hostPath);
  if (!wide.ok()) return wide.status();
  // The host reads the manifest beside the path it was started with.
  std::wstring full(32768, L'\0');
  const DWORD n =
      ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return windowsError(::GetLastError(), hostPath);
  full.resize(n);
  if (::GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return windowsError(::GetLastError(), hostPath);
  }
  const std::string manifest = directoryOf(platform::toUtf8(full)) + "\\native-host.json";
  StatusOr<std::wstring> wideManifest = platform::toWide(manifest);
  if (!wideManifest.ok()) return wideManifest.status();
  // Read only when it is a regular file, as the host does: a pipe or device
  // must not hold the client.
  UniqueHandle file(::CreateFileW(wideManifest->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return windowsError(::GetLastError(), "cannot read " + manifest);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = ::GetFileType(file.get()) == FILE_TYPE_DISK &&
                       ::GetFileInformationByHandle(file.get(), &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  file.reset();
  if (!regular) return Status::error(manifest + " is not a regular file");
  return firstAllowedOrigin(manifest);
}

StatusOr<Exchange> exchangeOne(const std::string& hostPath, const std::string& caller,
                               const std::string& request, int timeoutMs,
                               const std::function<void(int msLeft)>& waiting) {
  StatusOr<std::wstring> program = platform::toWide(hostPath);
  if (!program.ok()) return program.status();
  StatusOr<std::wstring> argument = platform::toWide(caller);
  if (!argument.ok()) return argument.status();
  StatusOr<Pipe> in = makePipe(false);
  if (!in.ok()) return in.status();
  StatusOr<Pipe> out = makePipe(true);
  if (!out.ok()) return out.status();
  // Standard error passes through: an inheritable copy of this process's.
  UniqueHandle err;
  const HANDLE ownErr = ::GetStdHandle(STD_ERROR_HANDLE);
  if (ownErr != nullptr && ownErr != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ownErr, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      err = UniqueHandle(copy);
    }
  }

  // Only the three standard handles are inherited.
  std::vector<HANDLE> inherited = {in->theirs.get(), out->theirs.get()};
  if (err.valid()) inherited.push_back(err.get());
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    return windowsError(::GetLastError(), "InitializeProcThreadAttributeList");
  }
  const bool listed = ::UpdateProcThreadAttribute(
      attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
      inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in->theirs.get();
  startup.StartupInfo.hStdOutput = out->theirs.get();
  startup.StartupInfo.hStdError = err.valid() ? err.get() : nullptr;
  startup.lpAttributeList = listed ? attributes : nullptr;
  std::wstring commandLine = quoted(*program) + L" " + quoted(*argument);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                                        nullptr, &startup.StartupInfo, &process);
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  in->theirs.reset();
  out->theirs.reset();
  err.reset();
  if (!started) {
    return Status::error("cannot start " + hostPath + ": " + platform::windowsMessage(startError));
  }
  UniqueHandle child(process.hProcess);
  ::CloseHandle(process.hThread);

  // One deadline for the whole exchange: a host that neither reads its input
  // nor answers nor exits is given up on and terminated.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto giveUp = [&](const std::string& what) {
    in->mine.reset();
    out->mine.reset();
    ::TerminateProcess(child.get(), 1);
    ::WaitForSingleObject(child.get(), INFINITE);
    return Status::error("the host " + what + " within " + std::to_string(timeoutMs) + " ms");
  };

  std::string frame = framed(request);  // not const: transferAll reads and writes through char*
  // A host that ends early breaks the pipe; its exit status tells why.
  if (transferAll(in->mine.get(), true, frame.data(), frame.size(), deadline, {}) ==
      Io::kTimedOut) {
    return giveUp("did not read the request");
  }

  Exchange result;
  char header[kFrameLengthSize];
  if (waiting) waiting(remainingMs(deadline));
  if (transferAll(out->mine.get(), false, header, kFrameLengthSize, deadline, waiting) ==
      Io::kDone) {
    const uint32_t len = decodeFrameLength(header);
    // The host never sends more than the frame limit; a larger length is not
    // trusted with an allocation.
    if (len >= 1 && len <= kMaxFrameBody) {
      std::string body(len, '\0');
      if (transferAll(out->mine.get(), false, body.data(), len, deadline, {}) == Io::kDone) {
        result.reply = std::move(body);
      }
    }
  }
  // End of input only now: the host cancels whatever is still running when
  // its input ends, then exits.
  in->mine.reset();
  out->mine.reset();
  if (::WaitForSingleObject(child.get(), static_cast<DWORD>(remainingMs(deadline))) !=
      WAIT_OBJECT_0) {
    ::TerminateProcess(child.get(), 1);
    ::WaitForSingleObject(child.get(), INFINITE);
    return Status::error("the host did not finish within " + std::to_string(timeoutMs) + " ms");
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child.get(), &code);
  result.exitStatus = static_cast<int>(code);
  return result;
}

}  // namespace tarvix::client
