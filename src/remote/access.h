// The controller's persistent identity, pairing and client tokens.
//
// An Access keeps the controller id and display name and the list of paired
// clients in "controller.json" (0600, in a directory created 0700). Clients
// pair by presenting the current six-digit pairing code and receive a bearer
// token exactly once; only the token's SHA-256 is kept, in memory and on disk.
// Pairing attempts are limited per source: five failures within 60 s block
// the source for 300 s. All sources together share a budget of failures per
// hour; when it is used up the code is replaced (issued tokens stay valid)
// and pairing stays closed for the rest of the hour.
//
// Secrets: the pairing code and tokens never reach a log line or an error
// text. PairingCode() exists for local display only.
//
// Thread safety: every member is safe to call from any thread. One lock
// guards the whole state, and file writes happen under it, so pairings,
// revocations and authentications are strictly ordered. A failed write
// leaves memory exactly as it was before the operation.
//
// Lifetime: opened once at start-up and kept until the program ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace remote {

using TimePoint = std::chrono::system_clock::time_point;

// Returned by Pair and Revoke; callers tell them apart with base::Is.
extern const base::Error ErrInvalidPairingCode;      // "配对码无效"
extern const base::Error ErrTooManyPairingAttempts;  // "配对尝试过多，请稍后重试"
extern const base::Error ErrClientLimit;             // "已配对客户端数量已达上限"
extern const base::Error ErrClientNotFound;          // "已配对客户端不存在"

inline constexpr size_t kMaxClients = 32;
inline constexpr std::chrono::seconds kAttemptWindow{60};
inline constexpr std::chrono::seconds kBlockDuration{300};
inline constexpr int kMaxFailures = 5;
// Every source together may fail kGlobalFailureBudget times per
// kGlobalFailureWindow. The per-source rule alone does not stop a caller
// with many addresses (an IPv6 /48 holds 65,536 /64 networks); once the
// budget is used up the pairing code is replaced and every pairing attempt
// is refused until the window ends. With a million codes and at most 10
// failures an hour, guessing takes 100,000 hours (about 11 years) on
// average.
inline constexpr int kGlobalFailureBudget = 10;
inline constexpr std::chrono::seconds kGlobalFailureWindow{3600};

inline constexpr std::string_view kDefaultControllerName = "ZelvixBot Controller";
inline constexpr std::string_view kDefaultClientName = "Mobile client";

// A paired client as callers see it (no hash).
struct Client {
  std::string id;
  std::string name;
  TimePoint createdAt;

  bool operator==(const Client&) const = default;
};

// The result of a successful pairing. The token exists only here.
struct Credential {
  Client client;
  std::string token;
};

// JSON: {"id","name","createdAt"} and {"client","token"}, in that order.
void to_json(nlohmann::ordered_json& j, const Client& c);
void to_json(nlohmann::ordered_json& j, const Credential& c);

// Construction options.
struct Options {
  // The current time; the system clock by default.
  std::function<TimePoint()> now{};
  // Fills the buffer with cryptographically secure random bytes; getrandom(2)
  // by default. Replaced only by tests.
  std::function<base::Error(std::span<uint8_t>)> random{};
  // Receives the few operational records (a source being blocked). Never
  // given a secret. Null: the process logger.
  base::LoggerPtr logger{};
  // Failed pairing attempts of all sources together per
  // kGlobalFailureWindow (kGlobalFailureBudget unless a test needs many
  // wrong attempts).
  int globalFailureBudget = kGlobalFailureBudget;
  // Where the controller's id comes from: called with "" for a new
  // identity and with the stored id when one is loaded; gives the id to use,
  // or "" for the random form (new) or to keep the stored one. Null: ids
  // are random and never replaced.
  std::function<base::Result<std::string>(std::string_view stored)> idSource{};
};

class Access {
 public:
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  std::string ID() const;
  std::string Name() const;

  // The current pairing code, six digits. For showing to a person at the
  // controller; never log it.
  std::string PairingCode() const;

  // A copy of the paired clients, in pairing order.
  std::vector<Client> Clients() const;

  // Checks code for source (the caller's address) and pairs a new client.
  base::Result<Credential> Pair(std::string_view source, std::string_view code, std::string_view name);

  // The client whose token this is, if any. Surrounding blanks are ignored.
  std::optional<Client> Authenticate(std::string_view token) const;

  // Removes the client with exactly this id.
  base::Error Revoke(std::string_view id);

 private:
  struct StoredClient {
    Client client;
    std::string tokenHash;  // 64 lower-case hex digits
  };
  struct State {
    int64_t version = 0;
    std::string id;
    std::string name;
    std::vector<StoredClient> clients;
  };
  struct Attempts {
    std::optional<TimePoint> windowStart;
    int failures = 0;
    std::optional<TimePoint> blockedUntil;
  };

  friend base::Result<std::unique_ptr<Access>> Open(std::string_view path, std::string_view name, Options options);

  Access(std::string path, Options opts);

  base::Error loadOrCreateLocked(std::string_view name);
  base::Error persistLocked(const State& state);
  void pruneAttemptsLocked(TimePoint now);

  const std::string path_;
  const Options opts_;

  mutable std::mutex mu_;
  State state_;                               // guarded by mu_
  std::string code_;                          // guarded by mu_
  std::map<std::string, Attempts> attempts_;  // guarded by mu_
  Attempts global_;                           // guarded by mu_; all sources together
};

// Opens (or creates) the identity file at path. name is the display name
// from the command line; empty keeps the stored one.
base::Result<std::unique_ptr<Access>> Open(std::string_view path, std::string_view name, Options options = {});

// Removes control characters, trims white space, falls back to def when
// nothing is left and keeps at most 64 characters. Invalid UTF-8 bytes become
// U+FFFD so that what is kept in memory is exactly what the file holds.
std::string NormalizeName(std::string_view name, std::string_view def);

// Helpers shared with the benchmarks and tests.
std::string TokenHash(std::string_view token);  // lower-case hex SHA-256
std::string FormatTime(TimePoint t);            // RFC 3339, fractional seconds, UTC
base::Result<TimePoint> ParseTime(std::string_view s);

// The operating system's cryptographic random source (getrandom(2)).
base::Error SystemRandom(std::span<uint8_t> out);

}  // namespace remote
