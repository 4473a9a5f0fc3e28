// Process facts on Windows: the UTF-16 command line, the executable's
// directory with links resolved, and the standard handles as binary byte
// streams through ReadFile and WriteFile.
#include <windows.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/windows/handle.h"
#include "platform/windows/windows_error.h"

// The C runtime's own parse of the UTF-16 command line (the one a wmain
// program receives), exported by msvcrt.dll. It leaves shell32, and the
// libraries it needs, unloaded.
struct CrtStartupInfo {
  int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int doWildCard,
                                      CrtStartupInfo* info);

namespace tarvix::platform {

namespace {

// Libraries loaded after start-up (the delay-loaded system libraries) come
// from the system folder only, never from beside the executable or the
// current directory. Set before main runs, in every program that has the
// process facility.
const bool kSystemLibrariesOnly = [] {
  return ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
}();

// The most one ReadFile or WriteFile call is given.
constexpr size_t kMaxTransfer = 1u << 30;

class HandleReader : public ByteReader {
 public:
  explicit HandleReader(HANDLE h) : h_(h) {}
  explicit HandleReader(UniqueHandle owned) : h_(owned.get()), owned_(std::move(owned)) {}
  StatusOr<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    if (!::ReadFile(h_, buf, static_cast<DWORD>(std::min(n, kMaxTransfer)), &got, nullptr)) {
      const DWORD error = ::GetLastError();
      // The writer closed its end of the pipe: end of input.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return size_t{0};
      return windowsError(error);
    }
    return static_cast<size_t>(got);
  }

 private:
  HANDLE h_;
  UniqueHandle owned_;
};

class HandleWriter : public ByteWriter {
 public:
  explicit HandleWriter(HANDLE h) : h_(h) {}
  Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD put = 0;
      const DWORD chunk = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
      // A closed reader fails the write (ERROR_NO_DATA, 232).
      if (!::WriteFile(h_, data.data(), chunk, &put, nullptr))
        return windowsError(::GetLastError());
      data.remove_prefix(put);
    }
    return Status();
  }

 private:
  HANDLE h_;
};

// The full path of the running executable, the buffer grown until it fits.
StatusOr<std::wstring> modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return windowsError(::GetLastError());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return windowsError(ERROR_INSUFFICIENT_BUFFER);
    path.resize(path.size() * 2);
  }
}

// The final path of `path` with every link resolved, in DOS form.
StatusOr<std::wstring> finalPath(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return windowsError(::GetLastError());
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(
        file.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return windowsError(::GetLastError());
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);  // n is the size needed, terminator included.
  }
  // "\\?\UNC\server\share" becomes "\\server\share", "\\?\C:\x" becomes "C:\x".
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + out.substr(7);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

class WindowsProcess : public Process {
 public:
  WindowsProcess()
      : in_(::GetStdHandle(STD_INPUT_HANDLE)),
        out_(::GetStdHandle(STD_OUTPUT_HANDLE)),
        err_(::GetStdHandle(STD_ERROR_HANDLE)) {
    int argc = 0;
    wchar_t** argv = nullptr;
    wchar_t** env = nullptr;
    CrtStartupInfo info{0};
    // Owned by the C runtime; no wildcard expansion.
    if (__wgetmainargs(&argc, &argv, &env, 0, &info) == 0 && argv != nullptr) {
      for (int i = 0; i < argc; ++i) args_.push_back(toUtf8(argv[i]));
    }
  }

  const std::vector<std::string>& arguments() const override { return args_; }

  StatusOr<std::string> executableDirectory() const override {
    StatusOr<std::wstring> module = modulePath();
    if (!module.ok()) return module.status();
    StatusOr<std::wstring> path = finalPath(*module);
    if (!path.ok()) return path.status();
    const size_t slash = path->find_last_of(L"\\/");
    if (slash == std::wstring::npos) return windowsError(ERROR_BAD_PATHNAME);
    // Keep the separator of a drive's root ("C:\").
    const size_t keep = (slash == 2 && (*path)[1] == L':') ? slash + 1 : slash;
    return toUtf8(std::wstring_view(*path).substr(0, keep));
  }

  ByteReader& standardInput() override { return in_; }
  ByteWriter& standardOutput() override { return out_; }
  ByteWriter& standardError() override { return err_; }

  std::optional<std::string> environment(std::string_view name) const override {
    StatusOr<std::wstring> wide = toWide(name);
    if (!wide.ok()) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n =
          ::GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return toUtf8(value);
      }
      value.resize(n);  // n includes the terminator here.
    }
  }

  StatusOr<std::unique_ptr<ByteReader>> openFile(const std::string& directory,
                                                 std::string_view name) const override {
    StatusOr<std::wstring> path = toWide(directory + "\\" + std::string(name));
    if (!path.ok()) return path.status();
    UniqueHandle file(::CreateFileW(path->c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return windowsError(::GetLastError());
    return std::unique_ptr<ByteReader>(std::make_unique<HandleReader>(std::move(file)));
  }

 private:
  std::vector<std::string> args_;
  HandleReader in_;
  HandleWriter out_;
  HandleWriter err_;
};

}  // namespace

std::unique_ptr<Process> makeProcess(int, char**) {
  // No error dialogs: a failure ends the process with its status.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return std::make_unique<WindowsProcess>();
}

}  // namespace tarvix::platform
