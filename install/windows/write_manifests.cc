// tarvix-manifests HOST IDS: writes native-host.json (the callers the host
// allows) and com.tarvix.host.json (the browsers' manifest, naming HOST) in
// the folder of HOST, the installed tarvix-host.exe, for the extension ids in
// IDS, separated by commas,
// semicolons or spaces; each id is 32 letters a-p. The MSI runs it with its
// EXTENSION_IDS property. The files are written in UTF-8 without a byte order
// mark, so any folder name is kept as it is.
//
// Exit status: 0 written; 2 bad arguments (no id, or one that is not an
// extension id), nothing written; 1 a file could not be written.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kHostName[] = L"com.tarvix.host";

bool isExtensionId(const std::wstring& id) {
  if (id.size() != 32) return false;
  for (const wchar_t c : id) {
    if (c < L'a' || c > L'p') return false;
  }
  return true;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n, nullptr, nullptr);
  return out;
}

// A JSON string literal of UTF-8 text.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Replaces `path` with `content` through a file beside it, so that a reader
// never sees half a manifest. Returns 0 or the Windows error of the step
// that failed.
DWORD writeFile(const std::wstring& path, const std::string& content) {
  const std::wstring temporary = path + L".new";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  DWORD written = 0;
  DWORD error = 0;
  if (!::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      !::FlushFileBuffers(file)) {
    error = ::GetLastError();
  } else if (written != content.size()) {
    error = ERROR_WRITE_FAULT;
  }
  ::CloseHandle(file);
  if (error == 0 && !::MoveFileExW(temporary.c_str(), path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = ::GetLastError();
  }
  if (error != 0) ::DeleteFileW(temporary.c_str());
  return error;
}

void complain(const std::wstring& message) {
  const std::string text = "tarvix-manifests: " + utf8(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    complain(L"usage: tarvix-manifests HOST IDS");
    return 2;
  }
  const std::wstring host = argv[1];
  const size_t slash = host.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash == 0 || slash + 1 == host.size()) {
    complain(L"\"" + host + L"\" is not the full path of a file");
    return 2;
  }
  const std::wstring dir = host.substr(0, slash);
  std::vector<std::wstring> ids;
  std::wstring id;
  const std::wstring list = std::wstring(argv[2]) + L",";
  for (const wchar_t c : list) {
    if (c == L',' || c == L';' || c == L' ' || c == L'\t') {
      if (id.empty()) continue;
      if (!isExtensionId(id)) {
        complain(L"\"" + id + L"\" is not an extension id (32 letters a-p)");
        return 2;
      }
      ids.push_back(id);
      id.clear();
    } else {
      id += c;
    }
  }
  if (ids.empty()) {
    complain(L"no extension id given");
    return 2;
  }
  const std::string exe = utf8(host);
  if (exe.empty()) {
    complain(L"the host's path is not valid UTF-16");
    return 2;
  }

  std::string origins;
  for (const std::wstring& each : ids) {
    if (!origins.empty()) origins += ",";
    origins += jsonString("chrome-extension://" + utf8(each) + "/");
  }
  const std::string name = jsonString(utf8(kHostName));
  const std::string allowed = "{\"name\":" + name + ",\"allowed_origins\":[" + origins + "]}\n";
  const std::string manifest =
      "{\n  \"name\": " + name +
      ",\n  \"description\": \"Tarvix native host\",\n  \"path\": " + jsonString(exe) +
      ",\n  \"type\": \"stdio\",\n" + "  \"allowed_origins\": [" + origins + "]\n}\n";
  for (const auto& [file, content] : {std::pair{dir + L"\\native-host.json", allowed},
                                      std::pair{dir + L"\\" + kHostName + L".json", manifest}}) {
    if (const DWORD error = writeFile(file, content); error != 0) {
      complain(L"cannot write \"" + file + L"\" (error " + std::to_wstring(error) + L")");
      return 1;
    }
  }
  return 0;
}
