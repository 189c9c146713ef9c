#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace base {

namespace {

// Lower-case texts as Go's syscall error strings print them.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  if (!path.empty()) text += " " + path;
  text += ": " + ErrnoText(err);
  return Error::New(std::move(text));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(rng() % 1000000000))).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return ErrnoError("open", tmp, errno);
  }
  if (fd < 0) return ErrnoError("open", tmp, EEXIST);
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (Error e = WriteAll(fd, data, tmp)) return fail(e);
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", tmp, errno));
  if (::fchmod(fd, perm) != 0) return fail(ErrnoError("chmod", tmp, errno));
  if (::close(fd) != 0) {
    fd = -1;
    return fail(ErrnoError("close", tmp, errno));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename", tmp, errno));
  return SyncDir(dir.string());
}

Error WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error e = WriteAll(fd, data, path);
  if (::close(fd) != 0 && !e) e = ErrnoError("close", path, errno);
  return e;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir, errno);
  Error e;
  if (::fsync(fd) != 0) e = ErrnoError("sync", dir, errno);
  ::close(fd);
  return e;
}

}  // namespace base
