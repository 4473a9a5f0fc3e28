// The machine registry emulation: a key is a directory below the root, a
// value is a regular file holding its type (4 bytes, little-endian) followed
// by its data. Values are written whole or not at all.
#include "platform/posix/identity_store_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/posix_error.h"

namespace tarvix::platform {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/tarvix/registry";
constexpr int kInvalidData = 13;  // The registry's code for malformed data.

// A key path through a value file is a missing key to the registry.
Status registryError(int err) {
  Status failure = posixError(err);
  if (err == ENOTDIR) return Status::error(failure.message(), kNotFound);
  return failure;
}

std::string keyPath(const std::string& root, std::string_view subkey) {
  std::string path = root + "/";
  for (char c : subkey) path.push_back(c == '\\' ? '/' : c);
  return path;
}

// A value is written to a temporary file named after it: ".", the value's
// name, ".tmp" and, normally, "." and 16 hexadecimal digits.
bool isTemporaryValueName(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() > kTmp.size() + 1 && name.substr(name.size() - kTmp.size()) == kTmp) return true;
  constexpr size_t kSuffix = kTmp.size() + 1 + 16;
  if (name.size() <= kSuffix + 1) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffix);
  if (suffix.substr(0, kTmp.size() + 1) != ".tmp.") return false;
  return std::all_of(suffix.begin() + kTmp.size() + 1, suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// How long a temporary value file may stay untouched before it counts as
// left behind by a writer that died. A live writer renames its file within
// moments of creating it; a minute leaves room for a slow disk.
constexpr time_t kStaleSeconds = 60;

// Removes the temporary value files of writers killed before their rename:
// regular files of that name untouched for a minute. A writer that is merely
// slow and loses its file fails its rename and reports it; the value itself
// is replaced only by a rename, whole or not at all. Failures are ignored.
void removeStaleTemporaries(int keyDir) {
  UniqueFd fd(::openat(keyDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return;
  fd.release();
  std::vector<std::string> stale;
  const time_t now = ::time(nullptr);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!isTemporaryValueName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && now - st.st_mtime > kStaleSeconds) {
      stale.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : stale) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

class PosixKey : public RegistryKey {
 public:
  explicit PosixKey(UniqueFd dir) : dir_(std::move(dir)) {}

  Status queryValue(std::string_view name, uint32_t& type, std::span<uint8_t> buffer,
                    uint32_t& size) override {
    const std::string file(name);
    UniqueFd fd(::openat(dir_.get(), file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return registryError(errno == ELOOP ? EACCES : errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return registryError(errno);
    if (!S_ISREG(st.st_mode) || st.st_size < 4) {
      return Status::error("registry value file is malformed", kInvalidData);
    }
    const uint64_t dataSize = static_cast<uint64_t>(st.st_size) - 4;
    if (dataSize > buffer.size()) {
      uint8_t header[4];
      if (!readAll(fd.get(), header, 4)) return registryError(errno ? errno : EIO);
      type = littleEndian(header);
      size = dataSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(dataSize);
      return Status::error("more data is available", kMoreData);
    }
    // Type and data in one read.
    uint8_t bytes[4 + 256];
    const size_t want = 4 + static_cast<size_t>(dataSize);
    uint8_t* target = want <= sizeof bytes ? bytes : nullptr;
    std::vector<uint8_t> large;
    if (target == nullptr) {
      large.resize(want);
      target = large.data();
    }
    if (!readAll(fd.get(), target, want)) return registryError(errno ? errno : EIO);
    type = littleEndian(target);
    std::copy(target + 4, target + want, buffer.begin());
    size = static_cast<uint32_t>(dataSize);
    return Status();
  }

  Status setValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    const std::string file(name);
    std::string temp = "." + file + ".tmp";
    uint8_t suffix[8];
    if (::getentropy(suffix, sizeof suffix) == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      temp.push_back('.');
      for (uint8_t b : suffix) {
        temp.push_back(kHex[b >> 4]);
        temp.push_back(kHex[b & 0xF]);
      }
    }
    UniqueFd fd(::openat(dir_.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return registryError(errno);
    std::string bytes;
    bytes.push_back(static_cast<char>(type & 0xFF));
    bytes.push_back(static_cast<char>((type >> 8) & 0xFF));
    bytes.push_back(static_cast<char>((type >> 16) & 0xFF));
    bytes.push_back(static_cast<char>((type >> 24) & 0xFF));
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    int err = 0;
    if (!writeAll(fd.get(), bytes) || ::fchmod(fd.get(), 0644) < 0 || ::fsync(fd.get()) < 0) {
      err = errno;
    }
    fd.reset();
    if (err == 0 && ::renameat(dir_.get(), temp.c_str(), dir_.get(), file.c_str()) < 0) {
      err = errno;
    }
    if (err != 0) {
      ::unlinkat(dir_.get(), temp.c_str(), 0);
      return registryError(err);
    }
    // Make the rename itself durable.
    UniqueFd dir(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return Status();
  }

 private:
  static uint32_t littleEndian(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }

  static bool readAll(int fd, uint8_t* out, size_t n) {
    size_t have = 0;
    errno = 0;
    while (have < n) {
      const ssize_t got = ::read(fd, out + have, n - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }
  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t put = ::write(fd, data.data(), data.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  UniqueFd dir_;
};

class PosixIdentityStore : public IdentityStore {
 public:
  explicit PosixIdentityStore(std::string root) : root_(std::move(root)) {}

  StatusOr<std::unique_ptr<RegistryKey>> openKey(std::string_view subkey, uint32_t) override {
    const std::string path = keyPath(root_, subkey);
    UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return registryError(errno);
    return std::unique_ptr<RegistryKey>(std::make_unique<PosixKey>(std::move(dir)));
  }

  StatusOr<std::unique_ptr<RegistryKey>> createKey(std::string_view subkey,
                                                   uint32_t access) override {
    const std::string path = keyPath(root_, subkey);
    // Create every missing level, the root's own parents included.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      const std::string level = path.substr(0, slash);
      if (::mkdir(level.c_str(), 0755) < 0 && errno != EEXIST) return registryError(errno);
      if (slash == std::string::npos) break;
    }
    auto key = openKey(subkey, access);
    if (!key.ok()) return key;
    // Creating a value needs write access to the key's directory.
    if (::access(path.c_str(), W_OK) < 0) return registryError(errno);
    UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) removeStaleTemporaries(dir.get());
    return key;
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<IdentityStore> makePosixIdentityStore(std::string root) {
  return std::make_unique<PosixIdentityStore>(std::move(root));
}

std::unique_ptr<IdentityStore> makeIdentityStore() {
  const char* root = std::getenv("TARVIX_MACHINE_REGISTRY");
  return makePosixIdentityStore(root != nullptr && root[0] != '\0' ? root : kDefaultRoot);
}

}  // namespace tarvix::platform
