#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

namespace {

class AtomicWriteError : public ErrorRecord {
 public:
  AtomicWriteError(WriteStep step, const Error& cause) : ErrorRecord(cause.Text(), {cause}), step_(step) {}
  WriteStep step() const { return step_; }

 private:
  WriteStep step_;
};

Error StepError(WriteStep step, const Error& cause) { return Error::Make<AtomicWriteError>(step, cause); }

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<WriteStep> AtomicWriteStep(const Error& err) {
  if (auto* r = As<AtomicWriteError>(err)) return r->step();
  return std::nullopt;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  // A NUL would cut the path short and name some other file.
  if (HasNul(path)) return StepError(WriteStep::kCreate, ErrnoError("open", path, EINVAL));
  const std::string dir = ParentDir(path);
  std::string tmp = (dir == "/" ? "" : dir) + "/.tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return StepError(WriteStep::kCreate, ErrnoError("open", tmp, errno));
  auto fail = [&](WriteStep step, Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return StepError(step, e);
  };
  // The final mode before the content, so the flush below makes both
  // durable and the renamed file never shows a mode it was not meant to have.
  if (::fchmod(fd, perm) != 0) return fail(WriteStep::kWrite, ErrnoError("chmod", tmp, errno));
  if (Error e = WriteAll(fd, data, tmp); !e.ok()) return fail(WriteStep::kWrite, e);
  if (::fsync(fd) != 0) return fail(WriteStep::kWrite, ErrnoError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(WriteStep::kWrite, ErrnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(WriteStep::kRename, ErrnoError("rename", tmp + " " + path, errno));
  }
  if (Error e = SyncDir(dir); !e.ok()) return StepError(WriteStep::kSyncDir, e);
  return Error();
}

Error MkdirAll(const std::string& dir, mode_t perm) {
  if (HasNul(dir)) return ErrnoError("mkdir", dir, EINVAL);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (auto slash = d.rfind('/'); slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MkdirAll(d.substr(0, slash), perm));
  }
  if (::mkdir(d.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have created it in the meantime.
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", dir, err);
  }
  // The umask must neither widen nor narrow what the caller asked for (a
  // directory holding secrets must stay private).
  if (::chmod(d.c_str(), perm) != 0) return ErrnoError("chmod", dir, errno);
  return Error();
}

Error WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error e = WriteAll(fd, data, path);
  if (::close(fd) != 0 && e.ok()) e = ErrnoError("close", path, errno);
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
