// Runs a program as a child process with its standard output and standard
// error captured, for tests of the built binaries. Every wait is bounded; a
// child still running when the Child is destroyed is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dashboard_test {

class Child {
 public:
  // Starts path with args (argv[0] is path). env: the complete environment
  // as NAME=value entries. cwd: the child's working directory ("" = ours).
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void Signal(int sig);

  // The exit status (0-255), 128+signal for a child ended by a signal, or
  // nullopt when it did not end in time (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Waits until stdout contains text; false on timeout or when output ended
  // without it.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);

  // Everything captured so far; complete after Wait returned a status.
  std::string Stdout();
  std::string Stderr();

 private:
  void Pump(int fd, std::string* sink, bool* closed);
  void WaitReaders();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  std::thread outReader_, errReader_;
};

// The current environment without the variables that would make the
// controller reach outside the test (cloud link, vendor library, the
// system bus).
std::vector<std::string> HermeticEnv();

// A listening socket on a free loopback port, so that a program told to
// listen there cannot; closed when it goes. (An address foreign to this
// machine would not do: a machine may own it, or bind any address.)
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  // "127.0.0.1:PORT".
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

}  // namespace dashboard_test
