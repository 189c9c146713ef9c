#include "cloud/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"

namespace cloudtest {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An empty variable counts as unset, so the default path applies then too.
std::string binDir() {
  const char* env = std::getenv("ZELVIX_PG_BIN");
  return env && *env ? env : "/usr/lib/postgresql/15/bin";
}

// A port that was free a moment ago on 127.0.0.1. Another process may take it
// before the server binds it; Start() then tries again with a new one.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still zero here, which makes the kernel choose a free port; getsockname() reads
  // back which one. If either call fails, port stays 0, which callers take as "none found".
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Starts args[0] with stdout and stderr appended to logPath, as uid/gid when
// drop is set. Everything the child needs is prepared before fork.
base::Result<pid_t> spawn(const std::vector<std::string>& args, const std::string& logPath, bool drop, uid_t uid,
                          gid_t gid) {
  // The pointers borrow the strings in args, which stay alive until after the fork; the child runs
  // on its own copy of that memory.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_APPEND keeps the output of earlier attempts in the same log. O_CLOEXEC closes this
  // descriptor at exec, but the copies dup2() makes as 1 and 2 lack the flag and stay open in the
  // server.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return base::Errorf("open %s: %s", logPath, std::strerror(errno));
  if (drop && ::fchown(logFd, uid, gid) != 0) {
    ::close(logFd);
    return base::Errorf("chown %s: %s", logPath, std::strerror(errno));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return base::Errorf("fork: %s", std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The server must not take the test's signals (a Ctrl-C reaches the
    // whole process group; the test stops the server itself).
    ::setpgid(0, 0);
    // The order matters: once setuid() has given up root, the process may no longer change its
    // groups or gid.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    // A test program that dies without stopping its server (a crash, the
    // CTest time-out) takes the server with it. Set after the user change,
    // which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // If the parent died between fork and prctl, no death signal would ever come. The changed
    // parent pid reveals that case, and the child leaves by itself.
    if (::getppid() != parent) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  // A pid only means that the fork worked. A failed exec shows up later, as exit code 127 when the
  // caller waits for the child.
  return pid;
}

// Waits for pid until the deadline; the exit status, or nullopt when it still
// runs.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
  // The process is checked before the clock, so one that has ended by the deadline is still
  // reported as ended. The -1 for a failed waitpid() does not pass WIFEXITED, so Start() treats it
  // as a failed initdb, while Stop() takes the process as gone.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Returns at most the last 2000 bytes, to keep error messages short; a log that can't be opened
// gives an empty string.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

base::Error PgServer::Start() {
  std::string bin = binDir();
  for (const char* tool : {"initdb", "postgres"}) {
    std::string p = bin + "/" + tool;
    if (::access(p.c_str(), X_OK) != 0) {
      return base::Errorf("PostgreSQL is not installed: %s is missing (scripts/setup.sh installs it)", p);
    }
  }
  // initdb and postgres refuse to run as root, so both are started as the user found here.
  if (::geteuid() == 0) {
    struct passwd* pw = ::getpwnam("postgres");
    if (!pw) return base::Error::New("running as root needs the unprivileged user \"postgres\" (package postgresql)");
    dropPrivileges_ = true;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  char tmpl[] = "/tmp/zelvix-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Errorf("mkdtemp: %s", std::strerror(errno));
  dir_ = tmpl;
  // mkdtemp() makes the directory with mode 0700 for the current user, root in this case; without
  // the chown the server's user could not enter it.
  if (dropPrivileges_ && ::chown(dir_.c_str(), uid_, gid_) != 0)
    return base::Errorf("chown %s: %s", dir_, std::strerror(errno));

  // "trust" lets local clients in without a password, which is why URL() carries none.
  auto initdb =
      spawn({bin + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "-N"},
            dir_ + "/initdb.log", dropPrivileges_, uid_, gid_);
  if (!initdb.ok()) return initdb.error();
  auto status = waitUntil(*initdb, Clock::now() + 60s);
  if (!status) {
    ::kill(*initdb, SIGKILL);
    ::waitpid(*initdb, nullptr, 0);
    return base::Error::New("initdb did not finish within 60 s: " + tail(dir_ + "/initdb.log"));
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // The number printed is the raw wait status, not the exit code: exit code 1 appears as 256.
    return base::Errorf("initdb failed (status %d): %s", *status, tail(dir_ + "/initdb.log"));
  }
  base::Error err;
  // initdb is not repeated, only the server start, and startOnce() picks a port anew each time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = startOnce();
    if (err.ok()) return {};
  }
  return err;
}

base::Error PgServer::startOnce() {
  port_ = freePort();
  if (port_ == 0) return base::Error::New("no free port on 127.0.0.1");
  std::string logPath = dir_ + "/postgres.log";
  // -k puts the Unix socket into the temporary directory instead of the system's default place.
  // The three settings trade crash durability for speed, which suits data that is thrown away.
  auto pid =
      spawn({binDir() + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-h", "127.0.0.1", "-p", std::to_string(port_),
             "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
            logPath, dropPrivileges_, uid_, gid_);
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  // URL() reads port_, so the port has to be set before this.
  std::string conninfo = URL("postgres") + "?connect_timeout=2";
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has reaped the process, so its pid may be reused; clearing it keeps Stop() from
      // signalling a stranger.
      pid_ = -1;
      return base::Errorf("postgres exited at start (status %d): %s", status, tail(logPath));
    }
    std::this_thread::sleep_for(50ms);
  }
  Stop();
  return base::Error::New("postgres did not accept connections within 30 s: " + tail(logPath));
}

// Calling this again does nothing, since pid_ and dir_ are both reset. The directory goes last,
// after the server that writes to it has ended.
void PgServer::Stop() {
  if (pid_ > 0) {
    // SIGINT is the fast shutdown: open sessions are ended, nothing waits.
    ::kill(pid_, SIGINT);
    if (!waitUntil(pid_, Clock::now() + 15s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; the result is ignored.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string PgServer::URL(const std::string& db) const {
  return base::Sprintf("postgresql://postgres@127.0.0.1:%d/%s", port_, db);
}

base::Result<std::string> PgServer::CreateDatabase(const std::string& name) {
  // The name goes unquoted into the SQL below, so only plain identifier characters may pass.
  // Capitals are refused because PostgreSQL folds them: "Foo" would create foo, and the returned
  // URL would not match.
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return base::Error::New("database names in tests are [a-z0-9_]: " + name);
    }
  }
  std::string conninfo = URL("postgres") + "?connect_timeout=5";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish(), which is needed
    // even after a failed connect.
    base::Error e = base::Error::New(std::string("connect: ") + PQerrorMessage(c));
    PQfinish(c);
    return e;
  }
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  base::Error e;
  if (PQresultStatus(r) != PGRES_COMMAND_OK) e = base::Error::New(std::string("create database: ") + PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  if (!e.ok()) return e;
  return URL(name);
}

NatsServer::~NatsServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Error NatsServer::Start() {
  const char* env = std::getenv("ZELVIX_NATS_SERVER");
  std::string bin = env && *env ? env : "/usr/sbin/nats-server";
  if (::access(bin.c_str(), X_OK) != 0) {
    return base::Errorf("nats-server is not installed: %s is missing (scripts/setup.sh installs it)", bin);
  }
  // A restart finds dir_ already set and goes on appending to the same log.
  if (dir_.empty()) {
    char tmpl[] = "/tmp/zelvix-nats-XXXXXX";
    if (!::mkdtemp(tmpl)) return base::Errorf("mkdtemp: %s", std::strerror(errno));
    dir_ = tmpl;
  }
  base::Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // port_ is stored only after a server has accepted a connection, so a nonzero value marks a
    // restart.
    int port = port_ ? port_ : freePort();
    if (port == 0) return base::Error::New("no free port on 127.0.0.1");
    std::string logPath = dir_ + "/nats.log";
    auto pid = spawn({bin, "-a", "127.0.0.1", "-p", std::to_string(port), "--http_port", "0"}, logPath, false, 0, 0);
    if (!pid.ok()) return pid.error();
    pid_ = *pid;
    auto deadline = Clock::now() + 10s;
    bool up = false;
    while (Clock::now() < deadline && !up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        err = base::Errorf("nats-server exited at start (status %d): %s", status, tail(logPath));
        break;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      // One plain TCP connect is the readiness test; the connection is closed at once without
      // speaking the protocol.
      up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) ::close(fd);
      if (!up) std::this_thread::sleep_for(20ms);
    }
    if (up) {
      port_ = port;
      return {};
    }
    // pid_ is still set only when the time ran out; a server that exited has been reaped above and
    // left its own error in err.
    if (pid_ > 0) {
      Stop();
      err = base::Error::New("nats-server did not accept connections within 10 s: " + tail(logPath));
    }
    // A port taken by someone else in the meantime: try another one, unless
    // this is a restart that must keep its port.
    if (port_) return err;
  }
  return err;
}

// Kills without a graceful shutdown, so clients see the server vanish.
void NatsServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string NatsServer::URL() const { return base::Sprintf("nats://127.0.0.1:%d", port_); }

}  // namespace cloudtest
