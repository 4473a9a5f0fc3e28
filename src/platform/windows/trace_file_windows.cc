// The trace file on Windows: opened for each line with FILE_APPEND_DATA
// only (every write goes to the end of the file), shared for reading,
// writing and deleting so that readers, other hosts and the rotation never
// fail one another; one WriteFile per line.
#include <windows.h>

#include "platform/trace_file.h"
#include "platform/windows/handle.h"
#include "platform/windows/windows_error.h"

namespace tarvix::platform {
namespace {

UniqueHandle openTrace(const std::wstring& path, uint64_t& size) {
  UniqueHandle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return UniqueHandle();
  LARGE_INTEGER bytes{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(h.get(), &bytes)) {
    return UniqueHandle();
  }
  size = static_cast<uint64_t>(bytes.QuadPart);
  return h;
}

class WindowsTraceFile final : public TraceFile {
 public:
  explicit WindowsTraceFile(std::string path) : path_(std::move(path)) {}

  void append(std::string_view line) override {
    StatusOr<std::wstring> wide = toWide(path_);
    if (!wide.ok() || line.size() > kTraceFileLimit) return;
    uint64_t size = 0;
    UniqueHandle h = openTrace(*wide, size);
    if (!h.valid()) return;
    if (size + line.size() > kTraceFileLimit) {
      StatusOr<std::wstring> older = toWide(path_ + std::string(kTraceFileOlderSuffix));
      if (!older.ok()) return;
      h.reset();
      // Another host may have rotated it already: then the new file is
      // small and the rename below is not needed.
      if (!::MoveFileExW(wide->c_str(), older->c_str(), MOVEFILE_REPLACE_EXISTING) &&
          ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return;
      }
      h = openTrace(*wide, size);
      if (!h.valid() || size + line.size() > kTraceFileLimit) return;
    }
    DWORD written = 0;
    ::WriteFile(h.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<TraceFile> makeTraceFile(std::string path) {
  return std::make_unique<WindowsTraceFile>(std::move(path));
}

int64_t currentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace tarvix::platform
