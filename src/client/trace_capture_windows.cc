// The client's private trace file on Windows: a new file in the user's
// temporary folder (GetTempFileNameW), which inherits that folder's
// permissions; the hosts this process starts inherit TARVIX_TRACE from its
// environment block.
#include <windows.h>

#include "client/trace_explain.h"
#include "platform/trace_file.h"
#include "platform/windows/handle.h"
#include "platform/windows/windows_error.h"

namespace tarvix::client {

namespace {
constexpr const wchar_t* kTraceVariable = L"TARVIX_TRACE";
}  // namespace

std::unique_ptr<TraceCapture> TraceCapture::start() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return nullptr;
  wchar_t file[MAX_PATH + 1];
  if (::GetTempFileNameW(folder, L"tvx", 0, file) == 0) return nullptr;  // creates it
  std::wstring previous(32768, L'\0');
  const DWORD had = ::GetEnvironmentVariableW(kTraceVariable, previous.data(),
                                              static_cast<DWORD>(previous.size()));
  const bool hadPrevious = had > 0 && had < previous.size();
  previous.resize(hadPrevious ? had : 0);
  std::unique_ptr<TraceCapture> capture(
      new TraceCapture(platform::toUtf8(file), hadPrevious, platform::toUtf8(previous)));
  if (!::SetEnvironmentVariableW(kTraceVariable, file)) return nullptr;
  return capture;
}

TraceCapture::~TraceCapture() {
  if (StatusOr<std::wstring> wide = platform::toWide(path_); wide.ok()) {
    ::DeleteFileW(wide->c_str());
  }
  StatusOr<std::wstring> previous = platform::toWide(previous_);
  ::SetEnvironmentVariableW(kTraceVariable,
                            hadPrevious_ && previous.ok() ? previous->c_str() : nullptr);
}

std::string TraceCapture::read() const {
  std::string text;
  StatusOr<std::wstring> wide = platform::toWide(path_);
  if (!wide.ok()) return text;
  platform::UniqueHandle file(::CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return text;
  char buf[65536];
  while (text.size() < 2 * platform::kTraceFileLimit) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr) || got == 0) break;
    text.append(buf, got);
  }
  return text;
}

}  // namespace tarvix::client
