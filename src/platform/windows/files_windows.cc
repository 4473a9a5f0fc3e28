// The file facility on Windows. A confined directory is an open directory
// handle; every name below it is opened with NtCreateFile relative to that
// handle (RootDirectory), one component at a time, each opened without
// following a reparse point and refused when it is one, so that neither
// ".." nor a link or junction leads outside. Renames go through
// NtSetInformationFile with a root handle and never replace; the report lock
// is LockFileEx on one byte, which conflicts between any two handles.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/windows/handle.h"
#include "platform/windows/windows_error.h"

// Positioned reads and writes go to ntdll directly: ReadFile and WriteFile
// given an OVERLAPPED pass it on as a completion context, which costs a
// round trip to the server under Wine on every call.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                     PVOID apcContext, PIO_STATUS_BLOCK io, PVOID buffer,
                                     ULONG length, PLARGE_INTEGER offset, PULONG key);
extern "C" NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                      PVOID apcContext, PIO_STATUS_BLOCK io, const void* buffer,
                                      ULONG length, PLARGE_INTEGER offset, PULONG key);

namespace tarvix::platform {
namespace {

// STATUS_END_OF_FILE (ntstatus.h cannot be included beside windows.h).
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011L);

// Codes and classes that the headers gate behind newer target versions.
constexpr DWORD kErrorStoppedOnSymlink = 681;  // kErrorStoppedOnSymlink
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Seconds between 1601-01-01 (FILETIME) and 1970-01-01 (system_clock), in
// units of 100 nanoseconds.
constexpr int64_t kEpochDifference = 116444736000000000LL;

FileTime toFileTime(int64_t ticks) {
  return FileTime(std::chrono::nanoseconds((ticks - kEpochDifference) * 100));
}

// A relative name split into components. "." is dropped and ".." removes
// the component before it; a ".." that would leave the directory
// (kNotBeneath), an absolute name, a drive or stream (":") or an empty
// component is refused.
StatusOr<std::vector<std::wstring>> splitName(std::string_view path) {
  std::vector<std::wstring> parts;
  if (path.empty() || path.front() == '/' || path.front() == '\\' ||
      path.find(':') != std::string_view::npos) {
    return windowsError(ERROR_BAD_PATHNAME, path);
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty()) return windowsError(ERROR_BAD_PATHNAME, path);
    if (part == "..") {
      if (parts.empty()) {
        return Status::error(windowsError(ERROR_BAD_PATHNAME, path).message(), kNotBeneath);
      }
      parts.pop_back();
    } else if (part != ".") {
      StatusOr<std::wstring> wide = toWide(part);
      if (!wide.ok()) return wide.status();
      parts.push_back(std::move(wide).value());
    }
    start = end + 1;
  }
  return parts;
}

struct OpenResult {
  UniqueHandle handle;
  NTSTATUS status = 0;
};

// NtCreateFile of one name relative to `root` (an empty name reopens
// `root` itself), never following a final reparse point.
OpenResult openRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access,
                        ULONG disposition, ULONG options) {
  UNICODE_STRING uname;
  uname.Buffer = const_cast<wchar_t*>(name.c_str());
  uname.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &uname, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  OpenResult out;
  out.status = ::NtCreateFile(
      &h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(out.status)) out.handle = UniqueHandle(h);
  return out;
}

struct Attributes {
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  bool isLink() const {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(reparseTag);
  }
};

StatusOr<Attributes> attributesOf(HANDLE h, std::string_view context) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return windowsError(::GetLastError(), context);
  }
  return Attributes{info.FileAttributes, info.ReparseTag};
}

// The serial number of the volume that holds h. Asking costs a round trip
// to the mount manager under Wine, so a confined directory asks once and
// hands its serial to everything opened beneath it: reparse points are
// refused there, so nothing beneath lies on another volume.
StatusOr<DWORD> volumeOf(HANDLE h, std::string_view context) {
  BY_HANDLE_FILE_INFORMATION file{};
  if (!::GetFileInformationByHandle(h, &file)) return windowsError(::GetLastError(), context);
  return file.dwVolumeSerialNumber;
}

StatusOr<EntryStatus> entryStatusOf(HANDLE h, DWORD volume, std::string_view context) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return windowsError(::GetLastError(), context);
  }
  // The reparse tag matters only for a reparse point.
  Attributes attributes{basic.FileAttributes, 0};
  if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    StatusOr<Attributes> tagged = attributesOf(h, context);
    if (!tagged.ok()) return tagged.status();
    attributes = tagged.value();
  }
  EntryStatus out;
  if (attributes.isLink()) {
    out.kind = EntryKind::kSymlink;
  } else if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.kind = EntryKind::kDirectory;
  } else if ((basic.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    out.kind = EntryKind::kOther;
  } else {
    out.kind = EntryKind::kRegular;
  }
  out.modified = toFileTime(basic.LastWriteTime.QuadPart);
  out.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  // A file whose deletion is pending has no name left.
  out.links = standard.DeletePending ? 0 : standard.NumberOfLinks;
  FILE_INTERNAL_INFORMATION internal{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtQueryInformationFile(h, &io, &internal, sizeof internal, FileInternalInformation);
  if (!NT_SUCCESS(status)) return ntError(status, context);
  out.identity.device = volume;
  out.identity.index = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
  return out;
}

// The directory that holds a name's last component, opened component by
// component beneath `root`, and that last component. A component that is a
// link or junction is refused.
struct Parent {
  UniqueHandle owned;  // Empty when the parent is `root` itself.
  HANDLE handle = nullptr;
  std::wstring leaf;  // Empty when the name is `root` itself.
};

StatusOr<Parent> resolveParent(HANDLE root, std::string_view path) {
  StatusOr<std::vector<std::wstring>> parts = splitName(path);
  if (!parts.ok()) return parts.status();
  Parent p;
  p.handle = root;
  if (parts->empty()) return p;
  p.leaf = std::move(parts->back());
  parts->pop_back();
  for (const std::wstring& part : *parts) {
    OpenResult next =
        openRelative(p.handle, part, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
                     FILE_DIRECTORY_FILE);
    if (!NT_SUCCESS(next.status)) return ntError(next.status, path);
    StatusOr<Attributes> attributes = attributesOf(next.handle.get(), path);
    if (!attributes.ok()) return attributes.status();
    if ((attributes->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return windowsError(kErrorStoppedOnSymlink, path);
    }
    p.owned = std::move(next.handle);
    p.handle = p.owned.get();
  }
  return p;
}

// Opens a name beneath `root`; a final link or junction is refused.
StatusOr<UniqueHandle> openBeneath(HANDLE root, std::string_view path, ACCESS_MASK access,
                                   ULONG disposition, ULONG options) {
  StatusOr<Parent> parent = resolveParent(root, path);
  if (!parent.ok()) return parent.status();
  OpenResult opened = openRelative(parent->handle, parent->leaf, access, disposition, options);
  if (!NT_SUCCESS(opened.status)) return ntError(opened.status, path);
  StatusOr<Attributes> attributes = attributesOf(opened.handle.get(), path);
  if (!attributes.ok()) return attributes.status();
  if ((attributes->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return windowsError(kErrorStoppedOnSymlink, path);
  }
  return std::move(opened.handle);
}

// One lock attempt's record: the OVERLAPPED given to LockFileEx is the one
// given to UnlockFileEx.
class WindowsFileLock final : public FileLock {
 public:
  WindowsFileLock(HANDLE h, uint64_t offset) : h_(h) {
    overlapped_.Offset = static_cast<DWORD>(offset);
    overlapped_.OffsetHigh = static_cast<DWORD>(offset >> 32);
  }
  ~WindowsFileLock() override {
    if (held_) ::UnlockFileEx(h_, 0, 1, 0, &overlapped_);  // The result is of no use.
  }
  // Exclusive, failing at once, 1 byte at the offset. Returns the error code,
  // ERROR_SUCCESS when the lock is now held.
  DWORD lock() {
    if (!::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &overlapped_)) {
      return ::GetLastError();
    }
    held_ = true;
    return ERROR_SUCCESS;
  }

 private:
  HANDLE h_;  // Not owned.
  OVERLAPPED overlapped_{};
  bool held_ = false;
};

class WindowsFile final : public File {
 public:
  WindowsFile(UniqueHandle h, std::string name, DWORD volume)
      : h_(std::move(h)), name_(std::move(name)), volume_(volume) {}

  Status seekToStart() override {
    position_ = 0;
    return Status();
  }

  // Reads at the file's own read position, given with every read, so that
  // positioned writes never move it.
  StatusOr<size_t> read(char* buf, size_t n) override {
    StatusOr<size_t> got = readAt(position_, buf, n);
    if (got.ok()) position_ += *got;
    return got;
  }

  StatusOr<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    const ULONG want = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS status =
        ::NtReadFile(h_.get(), nullptr, nullptr, nullptr, &io, buf, want, &at, nullptr);
    if (status == kStatusEndOfFile) return size_t{0};
    if (!NT_SUCCESS(status)) return ntError(status, name_);
    return static_cast<size_t>(io.Information);
  }

  Status writeAt(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      IO_STATUS_BLOCK io{};
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(offset);
      const ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
      const NTSTATUS status =
          ::NtWriteFile(h_.get(), nullptr, nullptr, nullptr, &io, data.data(), chunk, &at, nullptr);
      if (!NT_SUCCESS(status)) return ntError(status, name_);
      if (io.Information == 0) return windowsError(ERROR_WRITE_FAULT, name_);
      data.remove_prefix(io.Information);
      offset += io.Information;
    }
    return Status();
  }

  Status truncate(uint64_t length) override {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &info, sizeof info)) {
      return windowsError(::GetLastError(), name_);
    }
    return Status();
  }

  Status sync() override {
    if (!::FlushFileBuffers(h_.get())) return windowsError(::GetLastError(), name_);
    return Status();
  }

  StatusOr<EntryStatus> status() override { return entryStatusOf(h_.get(), volume_, name_); }

  StatusOr<std::unique_ptr<FileLock>> tryLock(uint64_t offset) override {
    auto lock = std::make_unique<WindowsFileLock>(h_.get(), offset);
    const DWORD error = lock->lock();
    if (error != ERROR_SUCCESS) return windowsError(error, name_);  // 33 is kLockViolation.
    return std::unique_ptr<FileLock>(std::move(lock));
  }

 private:
  UniqueHandle h_;
  std::string name_;
  DWORD volume_;
  uint64_t position_ = 0;
};

class WindowsDirectory final : public Directory {
 public:
  WindowsDirectory(UniqueHandle h, DWORD volume) : h_(std::move(h)), volume_(volume) {}

  Status makeDirectory(std::string_view path) override {
    StatusOr<Parent> parent = resolveParent(h_.get(), path);
    if (!parent.ok()) return parent.status();
    if (parent->leaf.empty()) return windowsError(ERROR_ALREADY_EXISTS, path);
    OpenResult made = openRelative(parent->handle, parent->leaf, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                   FILE_CREATE, FILE_DIRECTORY_FILE);
    if (!NT_SUCCESS(made.status)) return ntError(made.status, path);
    return Status();
  }

  StatusOr<EntryStatus> statNoFollow(std::string_view path) override {
    StatusOr<Parent> parent = resolveParent(h_.get(), path);
    if (!parent.ok()) return parent.status();
    OpenResult opened = openRelative(parent->handle, parent->leaf,
                                     FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0);
    if (!NT_SUCCESS(opened.status)) return ntError(opened.status, path);
    return entryStatusOf(opened.handle.get(), volume_, path);
  }

  StatusOr<std::unique_ptr<Directory>> openDirectory(std::string_view path) override {
    StatusOr<UniqueHandle> h =
        openBeneath(h_.get(), path, kDirectoryAccess, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!h.ok()) return h.status();
    return std::unique_ptr<Directory>(new WindowsDirectory(std::move(h).value(), volume_));
  }

  StatusOr<std::unique_ptr<File>> openFile(std::string_view path, OpenMode mode) override {
    const bool write = mode == OpenMode::kReadWriteCreate;
    const ACCESS_MASK access = FILE_GENERIC_READ | (write ? FILE_GENERIC_WRITE : 0);
    StatusOr<UniqueHandle> h = openBeneath(h_.get(), path, access, write ? FILE_OPEN_IF : FILE_OPEN,
                                           FILE_NON_DIRECTORY_FILE);
    if (!h.ok()) return h.status();
    // Only a plain file with one name: never a device, and never a name that
    // another path shares (a hard link to a file elsewhere).
    StatusOr<EntryStatus> opened = entryStatusOf(h->get(), volume_, path);
    if (!opened.ok()) return opened.status();
    if (opened->kind != EntryKind::kRegular || opened->links > 1) {
      return Status::error(std::string(path) + ": not a plain file", kNotPlainFile);
    }
    return std::unique_ptr<File>(new WindowsFile(std::move(h).value(), std::string(path), volume_));
  }

  StatusOr<std::vector<std::string>> list() override {
    // A handle of its own, so that the enumeration starts afresh.
    OpenResult dir = openRelative(h_.get(), L"", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN,
                                  FILE_DIRECTORY_FILE);
    if (!NT_SUCCESS(dir.status)) return ntError(dir.status, ".");
    std::vector<std::string> names;
    alignas(8) unsigned char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(dir.handle.get(), kind, buffer, sizeof buffer)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_NO_MORE_FILES) break;
        return windowsError(error, ".");
      }
      kind = FileIdBothDirectoryInfo;
      size_t offset = 0;
      for (;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
        const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names.push_back(toUtf8(name));
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
      }
    }
    return names;
  }

  Status rename(std::string_view from, std::string_view to) override {
    StatusOr<UniqueHandle> source = openBeneathNoCheck(from, DELETE | SYNCHRONIZE);
    if (!source.ok()) return source.status();
    StatusOr<Parent> target = resolveParent(h_.get(), to);
    if (!target.ok()) return target.status();
    if (target->leaf.empty()) return windowsError(ERROR_ALREADY_EXISTS, to);
    const size_t nameBytes = target->leaf.size() * sizeof(wchar_t);
    std::vector<unsigned char> info(sizeof(FILE_RENAME_INFORMATION) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(info.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = target->handle;
    rename->FileNameLength = static_cast<ULONG>(nameBytes);
    std::memcpy(rename->FileName, target->leaf.data(), nameBytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(
        source->get(), &io, rename, static_cast<ULONG>(info.size()), FileRenameInformation);
    if (!NT_SUCCESS(status)) return ntError(status, from);
    return Status();
  }

  Status remove(std::string_view path) override {
    StatusOr<UniqueHandle> h =
        openBeneathNoCheck(path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (!h.ok()) return h.status();
    StatusOr<Attributes> attributes = attributesOf(h->get(), path);
    if (!attributes.ok()) return attributes.status();
    // A directory is not removed; a link to one is.
    if ((attributes->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !attributes->isLink()) {
      return windowsError(ERROR_ACCESS_DENIED, path);
    }
    // POSIX semantics, where the system has them: the name goes at once even
    // while other handles keep the file open.
    FILE_DISPOSITION_INFO_EX posix{};
    posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    if (::SetFileInformationByHandle(h->get(), kFileDispositionInfoEx, &posix, sizeof posix)) {
      return Status();
    }
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(h->get(), FileDispositionInfo, &classic, sizeof classic)) {
      return windowsError(::GetLastError(), path);
    }
    return Status();
  }

  // Directory entries on NTFS are committed through its journal; a
  // directory handle without write access cannot be flushed, which is not
  // a failure.
  Status sync() override {
    if (!::FlushFileBuffers(h_.get())) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_HANDLE &&
          error != ERROR_INVALID_FUNCTION) {
        return windowsError(error, ".");
      }
    }
    return Status();
  }

  StatusOr<EntryStatus> status() override { return entryStatusOf(h_.get(), volume_, "."); }

  // Directory times here are not kept to a promise this facility could
  // make; every caller lists.
  std::optional<DirectoryStamp> entriesStamp() override { return std::nullopt; }

  // The comparison the system makes of file names: ordinal, each UTF-16
  // code unit upper-cased by the system's table.
  bool sameName(std::string_view a, std::string_view b) override {
    if (a == b) return true;
    StatusOr<std::wstring> wa = toWide(a);
    StatusOr<std::wstring> wb = toWide(b);
    if (!wa.ok() || !wb.ok()) return false;
    return ::CompareStringOrdinal(wa->data(), static_cast<int>(wa->size()), wb->data(),
                                  static_cast<int>(wb->size()), TRUE) == CSTR_EQUAL;
  }

 private:
  // Opens the entry itself (a link, not its target) for `access`; an
  // intermediate link is refused.
  StatusOr<UniqueHandle> openBeneathNoCheck(std::string_view path, ACCESS_MASK access) {
    StatusOr<Parent> parent = resolveParent(h_.get(), path);
    if (!parent.ok()) return parent.status();
    if (parent->leaf.empty()) return windowsError(ERROR_BAD_PATHNAME, path);
    OpenResult opened = openRelative(parent->handle, parent->leaf, access, FILE_OPEN, 0);
    if (!NT_SUCCESS(opened.status)) return ntError(opened.status, path);
    return std::move(opened.handle);
  }

  UniqueHandle h_;
  DWORD volume_;  // Of this directory and everything beneath it.
};

std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::wstring();
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

class WindowsFiles final : public Files {
 public:
  std::string localDataFolder() override { return toUtf8(environmentValue(L"LOCALAPPDATA")); }

  // A drive letter, a colon and a separator; or two separators (UNC and
  // device paths). Rooted paths without a drive and drive-relative paths
  // are not absolute.
  bool isAbsolutePath(std::string_view path) override {
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
    return path.size() >= 3 &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && isSeparator(path[2]);
  }

  StatusOr<std::unique_ptr<Directory>> openDirectory(const std::string& absolutePath) override {
    StatusOr<std::wstring> path = toWide(absolutePath);
    if (!path.ok()) return path.status();
    UniqueHandle h(::CreateFileW(path->c_str(), kDirectoryAccess, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return windowsError(::GetLastError(), absolutePath);
    StatusOr<Attributes> attributes = attributesOf(h.get(), absolutePath);
    if (!attributes.ok()) return attributes.status();
    if ((attributes->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return windowsError(ERROR_DIRECTORY, absolutePath);
    }
    StatusOr<DWORD> volume = volumeOf(h.get(), absolutePath);
    if (!volume.ok()) return volume.status();
    return std::unique_ptr<Directory>(new WindowsDirectory(std::move(h), volume.value()));
  }

  StatusOr<EntryStatus> statPath(const std::string& absolutePath) override {
    StatusOr<std::wstring> path = toWide(absolutePath);
    if (!path.ok()) return path.status();
    UniqueHandle h(::CreateFileW(path->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return windowsError(::GetLastError(), absolutePath);
    StatusOr<DWORD> volume = volumeOf(h.get(), absolutePath);
    if (!volume.ok()) return volume.status();
    return entryStatusOf(h.get(), volume.value(), absolutePath);
  }

  // A directory with an open handle beneath it cannot be renamed.
  bool openDirectoriesPinNames() override { return true; }

  FileTime now() override {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    return toFileTime((static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  }
};

}  // namespace

std::unique_ptr<Files> makeFiles() { return std::make_unique<WindowsFiles>(); }

}  // namespace tarvix::platform
