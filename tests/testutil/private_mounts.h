// Mounts a test may make without touching the machine: InPrivateMounts runs a
// function in a child process that has a mount namespace of its own, so a
// bind mount made there (a read-only directory, a file mounted over another)
// is seen by nothing else and goes with the child. Read-only mounts stop even
// root, which a file mode does not.
//
//   auto failure = testutil::InPrivateMounts([&]() -> std::string {
//     if (auto e = testutil::BindMount(dir, dir, true); !e.empty()) return e;
//     return base::WriteFileAtomic(dir + "/f", "x", 0644).ok() ? "written" : "";
//   });
//   if (!failure) GTEST_SKIP() << "no private mount namespace here";
//   EXPECT_EQ(*failure, "");
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace testutil {

// Bind-mounts from onto to (files or directories), read-only if asked.
// Returns what failed, or "".
inline std::string BindMount(const std::string& from, const std::string& to, bool readOnly) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind " + from + " on " + to + ": " + std::strerror(errno);
  }
  if (readOnly && ::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return "remount " + to + " read-only: " + std::strerror(errno);
  }
  return "";
}

// Runs fn in a forked child with a private mount namespace and returns fn's
// answer ("" for success, else what went wrong), or nullopt when the child
// could not get a namespace of its own (no privilege for it here). The child
// writes the answer to a pipe and leaves with _exit, so nothing of the
// parent's state is torn down twice.
inline std::optional<std::string> InPrivateMounts(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork: " + std::string(std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    std::string answer;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      code = 3;
    } else {
      answer = fn();
    }
    for (size_t off = 0; off < answer.size();) {
      ssize_t n = ::write(fds[1], answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: status " + std::to_string(status);
  return answer;
}

}  // namespace testutil
