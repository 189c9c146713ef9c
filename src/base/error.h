// Errors as values.
//
// An Error is either empty (success) or refers to an immutable record with a
// text and zero or more causes. Every Error created by New() has an identity
// of its own, so a package can declare sentinels (`const Error ErrX =
// Error::New("...")`) and callers can ask Is(err, ErrX) through any amount of
// wrapping or joining, the way callers test for cancellation or for a
// driver's "unsupported" error.
//
// Errors are cheap to copy (one shared pointer) and safe to share between
// threads: nothing in a record changes after construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// The record behind an Error. Packages that need to carry more than a text
// (a status code, a stage) derive from it; see Error::Make and As<T>().
class ErrorRecord {
 public:
  // Two constructors rather than a defaulted vector argument: clang does
  // not accept a default built from the still incomplete Error type.
  explicit ErrorRecord(std::string text);
  ErrorRecord(std::string text, std::vector<Error> causes);
  virtual ~ErrorRecord();

  const std::string& text() const { return text_; }
  const std::vector<Error>& causes() const { return causes_; }

  // Lets a record match a target that is not itself, like an `Is` method on
  // a Go error type (for example a bus error matching a status sentinel).
  virtual bool Matches(const Error& target) const;

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with an identity of its own.
  static Error New(std::string text);

  // An error whose record is of a derived type.
  template <class Record, class... Args>
  static Error Make(Args&&... args) {
    Error e;
    e.rec_ = std::make_shared<const Record>(std::forward<Args>(args)...);
    return e;
  }

  // Deliberately no conversion to bool: `if (err)` reads as "if it worked"
  // to anyone used to Result, so callers say err.ok().
  bool ok() const { return rec_ == nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;

  // The direct causes: one for a wrapped error, several for a joined one.
  const std::vector<Error>& Causes() const;

  const ErrorRecord* record() const { return rec_.get(); }

  // Identity: true when both refer to the same record (or both are success).
  bool SameAs(const Error& other) const { return rec_ == other.rec_; }

  // Marks an error as deliberately ignored.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorRecord> rec_;
};

// "step: cause". The cause stays recognisable through Is. A success cause
// gives success, so `return Wrap("step", f());` passes success through.
Error Wrap(std::string_view step, const Error& cause);

// Wraps with a different text while keeping `cause` recognisable; used when a
// message embeds the cause's text somewhere other than at the end.
Error WithCause(std::string text, const Error& cause);

// Joins independent failures; the text lists them one per line. Success
// entries are dropped; no failures give success, one gives a join of one.
Error Join(const std::vector<Error>& errs);

// True when err is target, or wraps or joins it at any depth, or when a
// record on the way says it matches target.
bool Is(const Error& err, const Error& target);

// The first record on the chain (depth first) of type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (err.ok()) return nullptr;
  if (auto* r = dynamic_cast<const T*>(err.record())) return r;
  for (const auto& c : err.Causes()) {
    if (auto* r = As<T>(c)) return r;
  }
  return nullptr;
}

// Cancellation and deadline sentinels, shared by Context and every wait.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// What a Result built from a success Error holds instead: a programming
// fault in the code that built it, reported as a failure.
extern const Error ErrResultWithoutValue;

inline bool IsCanceledOrExpired(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

}  // namespace base

// Propagates a failure to the caller: RETURN_IF_ERROR(f());
#define RETURN_IF_ERROR(expr)                  \
  do {                                         \
    if (::base::Error _e = (expr); !_e.ok()) { \
      return _e;                               \
    }                                          \
  } while (0)
