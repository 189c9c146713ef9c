// Throw-away servers for the cloud's tests, each on loopback and a free
// port, in a temporary directory, killed with the test program.
//
// PgServer, a throw-away PostgreSQL server: a fresh cluster made with initdb
// in a temporary directory, listening on 127.0.0.1 only (plus a socket in
// that directory), stopped and deleted again by Stop() or the destructor.
//
// PostgreSQL refuses to run as root; under root the cluster belongs to the
// unprivileged "postgres" account that the Debian package creates, otherwise
// to the current user. Missing binaries are an error with a clear text, never
// a silent skip: the test machine gets them from scripts/setup.sh.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace cloudtest {

class PgServer {
 public:
  PgServer() = default;
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer() { Stop(); }

  // Creates the cluster and starts the server; returns when it accepts
  // connections (bounded).
  base::Error Start();
  // Stops the server (SIGINT, bounded wait, then SIGKILL) and removes the
  // directory. Safe to call more than once.
  void Stop();

  // Creates an empty database and returns its postgresql:// URL.
  base::Result<std::string> CreateDatabase(const std::string& name);
  // The URL of a database on this server (which need not exist).
  std::string URL(const std::string& db) const;
  int Port() const { return port_; }

 private:
  base::Error startOnce();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool dropPrivileges_ = false;
};

// A nats-server on 127.0.0.1. Stop() kills it (the tests also stop it to
// play an outage); Start() again brings it back on the same port, as a
// restarted server would come back.
class NatsServer {
 public:
  NatsServer() = default;
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  // Returns when the server accepts connections (bounded).
  base::Error Start();
  void Stop();
  std::string URL() const;
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cloudtest
