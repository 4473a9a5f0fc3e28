// The harness on Windows: CreateProcessW over anonymous pipes, the machine
// registry's own key, LockFileEx. Pipe and process handles are kept in the
// harness's int fields: Windows handles have 32 significant bits, so they
// may be truncated to int and sign-extended back.
#include <windows.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "e2e/harness/host_harness.h"
#include "platform/test_support.h"
#include "platform/windows/windows_error.h"

namespace tarvix::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::toUtf8;

namespace {

// Tests share this one key across the machine, so it may be touched only while a HostDir holds the
// mutex from testMutex().
constexpr const wchar_t* kKey = L"SOFTWARE\\Tarvix";

// Takes intptr_t so that the int fields and the wider value HeldLock stores can both be passed; an
// int is widened with its sign, which undoes asInt().
HANDLE asHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
int asInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// Turns a failed conversion into an exception, so callers can use the result inside a larger
// expression.
std::wstring wide(const std::string& text) {
  StatusOr<std::wstring> out = platform::toWide(text);
  if (!out.ok()) throw std::runtime_error(out.status().message());
  return std::move(out).value();
}

// The machine-wide mutex that makes host-starting tests take turns.
HANDLE testMutex() {
  // Created once, on the first call, and not owned by anyone yet; ownership comes from the wait in
  // HostDir's constructor.
  static HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kHostTestMutexName);
  return mutex;
}

// The result is ignored, so an absent key is not an error.
void clearIdentityKey() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey); }

// Quotes one argument by the rules CommandLineToArgvW reads.
std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument must be quoted or it would vanish from the command line. Backslashes alone
  // need no quotes, because they are literal unless a quote follows.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Length of the current run of backslashes, held back because how they are written depends on
  // the character after them.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, each backslash is doubled and one more escapes the quote: one backslash and
    // a quote become three backslashes and a quote.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A trailing run stands before the closing quote, so it is doubled; otherwise the last backslash
  // would escape that quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Bytes waiting in a pipe; -1 when the pipe is closed or broken.
long available(HANDLE pipe) {
  // Peeking neither blocks nor consumes, which is what lets the readers below keep deadlines on
  // pipes whose ReadFile would wait.
  DWORD n = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &n, nullptr)) return -1;
  return static_cast<long>(n);
}

}  // namespace

// Waits for its turn before touching the shared key, then starts with no identity and a private
// copy of the host. The turn lasts until the destructor, which must run on the same thread, since
// Windows ties mutex ownership to a thread.
HostDir::HostDir() {
  ::WaitForSingleObject(testMutex(), INFINITE);  // Abandoned counts as taken.
  clearIdentityKey();
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    path_ = (base / ("tarvix-e2e-" + std::to_string(std::random_device{}()))).string();
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
  fs::create_directories(binDir());
  fs::create_directories(dataDir());
  fs::copy_file(hostBinary(), executable());
}

// Cleans up while the mutex is still held, so the next test cannot have its new key deleted.
// Windows does not delete a running executable, so host processes must end first; remove_all
// reports failure only through ec, which is ignored.
HostDir::~HostDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  clearIdentityKey();
  ::ReleaseMutex(testMutex());
}

std::string HostDir::executable() const { return path_ + "\\bin\\tarvix-host.exe"; }

// Returns the value's type as four little-endian bytes followed by its raw data, so a change of
// type alone also shows. REG_SZ, which is 1, gives 01 00 00 00 first. A missing key, a missing
// value and empty data all give "".
std::string readIdentityValue(const HostDir&) {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY picks the 64-bit registry view whatever the bitness of the test.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != 0) {
    return "";
  }
  DWORD type = 0;
  DWORD size = 0;
  std::string data;
  // The first query, without a buffer, only learns the size; the second fetches the bytes.
  if (::RegQueryValueExW(key, L"InstallationId", nullptr, &type, nullptr, &size) == 0) {
    data.resize(size);
    if (::RegQueryValueExW(key, L"InstallationId", nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &size) != 0) {
      data.clear();
    }
  }
  ::RegCloseKey(key);
  if (data.empty()) return "";
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((type >> (8 * i)) & 0xFF));
  return out + data;
}

// Stores type and bytes exactly as given. No terminator is added, so a string value has one only
// if data contains it.
void writeIdentityValue(const HostDir&, uint32_t type, const std::string& data) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                        KEY_READ | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != 0) {
    throw std::runtime_error("cannot create the identity key");
  }
  ::RegSetValueExW(key, L"InstallationId", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size()));
  ::RegCloseKey(key);
}

std::string registryMessage(int code) { return platform::windowsMessage(static_cast<DWORD>(code)); }

std::string storedStringSizeDiffers() {
  if (!testing::runningUnderWine()) return "";
  return "Wine reports a REG_SZ value stored without its terminator as if it had one";
}

std::optional<unsigned> identityValueMode(const HostDir&) { return std::nullopt; }

std::optional<std::string> makeRegistryUnwritable(const HostDir&, std::string* reason) {
  *reason = testing::runningUnderWine()
                ? "Wine runs every process as administrator: the access-denied path of HKLM "
                  "cannot be shown under Wine"
                : "denying HKLM\\SOFTWARE\\Tarvix needs a test run without administrator rights";
  return std::nullopt;
}

bool makeEndlessManifest(const HostDir&, std::string* reason) {
  *reason = "Windows has no file that never ends to put beside the executable";
  return false;
}

// The file is opened with full sharing, so others can still open it and only the lock on its first
// byte conflicts. If that byte is already locked, the call fails at once and held_ becomes false
// instead of the test waiting.
HeldLock::HeldLock(const fs::path& lockFile) {
  fs::create_directories(lockFile.parent_path());
  HANDLE h = ::CreateFileW(lockFile.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<intptr_t>(h);
  OVERLAPPED at{};
  held_ = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

HeldLock::~HeldLock() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
}

// The range must match the one locked: offset 0, length 1. The file stays open until the
// destructor.
void HeldLock::release() {
  OVERLAPPED at{};
  ::UnlockFileEx(asHandle(handle_), 0, 1, 0, &at);
}

HostProcess::HostProcess(const std::string& executable, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  // Both ends of each pipe start out inheritable, and the test's ends are then taken out. If the
  // host inherited the write end of its own input, closeInput() would never give it an end of
  // file.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0) ||
      !::CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // The test's own ends stay in the test.
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  // CreateProcessW gets no separate application name below, so it takes the program from this
  // line; quoting keeps a path with spaces whole.
  std::wstring commandLine = quoteArgument(wide(executable));
  for (const std::string& a : args) commandLine += L" " + quoteArgument(wide(a));

  // The test's environment without the variables the tests set, then theirs.
  std::wstring block;
  // The block is a run of zero-terminated NAME=value strings, ended by an empty one.
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name itself
    // begins with an equals sign.
    const std::wstring name = entry.substr(0, entry.find(L'=', 1));
    // LOCALAPPDATA is dropped even when env does not name it, so the host sees it only if the test
    // supplies one. Names are compared without case, as Windows does.
    bool replaced = _wcsicmp(name.c_str(), L"LOCALAPPDATA") == 0;
    for (const auto& [k, v] : env)
      replaced = replaced || _wcsicmp(name.c_str(), wide(k).c_str()) == 0;
    if (!replaced) block += entry + L'\0';
  }
  ::FreeEnvironmentStringsW(current);
  for (const auto& [k, v] : env) block += wide(k) + L"=" + wide(v) + L'\0';
  block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
  // must be on for the standard handles to reach the host.
  const BOOL started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                        nullptr, &startup, &info);
  // Saved before the CloseHandle calls can change it. The host's pipe ends must be closed here, or
  // the test's own copies would keep stdout and stderr from ever looking closed.
  const DWORD error = ::GetLastError();
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (!started) {
    throw std::runtime_error("CreateProcessW: " + platform::windowsMessage(error));
  }
  ::CloseHandle(info.hThread);
  // Despite its name, pid_ holds the process handle, which stays valid for waiting and for the
  // exit code after the host ends.
  pid_ = asInt(info.hProcess);
  in_ = asInt(inWrite);
  out_ = asInt(outRead);
  err_ = asInt(errRead);
}

// Closes input first so a host that stops at end of file can leave by itself, and terminates it
// only after 10 seconds. A status_ of -2 means no exit has been collected yet.
HostProcess::~HostProcess() {
  closeInput();
  if (status_ == -2 && pid_ != -1) {
    if (wait(std::chrono::seconds(10)) == -1) {
      ::TerminateProcess(asHandle(pid_), 1);
      ::WaitForSingleObject(asHandle(pid_), 5000);
    }
  }
  if (out_ != -1) ::CloseHandle(asHandle(out_));
  if (err_ != -1) ::CloseHandle(asHandle(err_));
  if (pid_ != -1) ::CloseHandle(asHandle(pid_));
}

// Loops because a write may take only part of the bytes. It has no deadline: a full pipe blocks
// until the host reads.
bool HostProcess::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(asHandle(in_), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                     &n, nullptr)) {
      return false;
    }
    done += n;
  }
  return true;
}

bool HostProcess::sendFrame(const std::string& body) { return send(framed(body)); }

// Resetting in_ to -1 makes a second call harmless, which the destructor relies on.
void HostProcess::closeInput() {
  if (in_ != -1) ::CloseHandle(asHandle(in_));
  in_ = -1;
}

void HostProcess::closeOutput() {
  if (out_ != -1) ::CloseHandle(asHandle(out_));
  out_ = -1;
}

// On failure, bytes already read are gone from the pipe, so the stream is no longer at a frame
// boundary. The deadline is checked only while nothing is waiting.
bool HostProcess::readExact(char* out, size_t n, Clock::time_point deadline) {
  size_t have = 0;
  while (have < n) {
    const long ready = available(asHandle(out_));
    if (ready < 0) return false;
    if (ready == 0) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    DWORD got = 0;
    // Never asks for more than is waiting, so ReadFile cannot block, nor for more than is missing:
    // with n 10, have 4 and ready 100 it reads 6 and leaves 94 for the next call.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - have, static_cast<size_t>(ready)));
    if (!::ReadFile(asHandle(out_), out + have, want, &got, nullptr) || got == 0) return false;
    have += got;
  }
  return true;
}

std::string HostProcess::drainOutput() {
  std::string rest;
  char buf[65536];
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const long ready = available(asHandle(out_));
    if (ready < 0) break;  // The host closed its output.
    if (ready == 0) {
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    DWORD got = 0;
    // A full-size request is fine here: once bytes are waiting, ReadFile returns what there is.
    if (!::ReadFile(asHandle(out_), buf, sizeof buf, &got, nullptr) || got == 0) break;
    rest.append(buf, got);
  }
  return rest;
}

// Appends to stderr_ until the pipe closes or the deadline passes with nothing waiting; a deadline
// of now takes just what is already there.
void HostProcess::collectStderr(Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    const long ready = available(asHandle(err_));
    if (ready < 0) return;
    if (ready == 0) {
      if (Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    DWORD got = 0;
    if (!::ReadFile(asHandle(err_), buf, sizeof buf, &got, nullptr) || got == 0) return;
    stderr_.append(buf, got);
  }
}

// Returns the exit code, or -1 on timeout, which leaves status_ at -2 so the call can be repeated.
// Even a zero timeout checks the process once.
int HostProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ != -2) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::WaitForSingleObject(asHandle(pid_), 5) == WAIT_OBJECT_0) {
      // Collects what the host wrote just before exiting; the limit matters if another process
      // still holds the pipe open.
      collectStderr(Clock::now() + std::chrono::seconds(2));
      DWORD code = 0;
      ::GetExitCodeProcess(asHandle(pid_), &code);
      // Codes above 0x7FFFFFFF turn negative: 0xC0000005 becomes -1073741819.
      status_ = static_cast<int>(code);
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    // Keep stderr flowing so the child never blocks on it.
    collectStderr(Clock::now());
  }
}

}  // namespace tarvix::e2e
