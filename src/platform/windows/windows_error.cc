#include "platform/windows/windows_error.h"

#include <winternl.h>

#include "platform/result_codes.h"

namespace tarvix::platform {

std::string windowsMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = toUtf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Status windowsError(DWORD code, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text.assign(context);
    text += ": ";
  }
  text += windowsMessage(code);
  int result = static_cast<int>(code);
  if (code == ERROR_PATH_NOT_FOUND) result = kNotFound;
  if (code == ERROR_FILE_EXISTS) result = kAlreadyExists;
  return Status::error(std::move(text), result);
}

Status ntError(LONG status, std::string_view context) {
  return windowsError(::RtlNtStatusToDosError(static_cast<NTSTATUS>(status)), context);
}

StatusOr<std::wstring> toWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return windowsError(::GetLastError(), text);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace tarvix::platform
