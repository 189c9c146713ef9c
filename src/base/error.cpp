#include "base/error.h"

namespace base {

ErrorRecord::ErrorRecord(std::string text) : text_(std::move(text)) {}

ErrorRecord::ErrorRecord(std::string text, std::vector<Error> causes)
    : text_(std::move(text)), causes_(std::move(causes)) {}

ErrorRecord::~ErrorRecord() = default;

bool ErrorRecord::Matches(const Error&) const { return false; }

Error Error::New(std::string text) { return Make<ErrorRecord>(std::move(text)); }

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rec_ ? rec_->text() : kEmpty;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;
  return rec_ ? rec_->causes() : kNone;
}

Error Wrap(std::string_view step, const Error& cause) {
  if (cause.ok()) return Error();
  std::string text;
  text.reserve(step.size() + 2 + cause.Text().size());
  text.append(step).append(": ").append(cause.Text());
  return Error::Make<ErrorRecord>(std::move(text), std::vector<Error>{cause});
}

Error WithCause(std::string text, const Error& cause) {
  if (cause.ok()) return Error::New(std::move(text));
  return Error::Make<ErrorRecord>(std::move(text), std::vector<Error>{cause});
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (e.ok()) continue;
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Make<ErrorRecord>(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  if (err.ok() || target.ok()) return err.SameAs(target);
  if (err.SameAs(target)) return true;
  if (err.record()->Matches(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrResultWithoutValue = Error::New("internal error: a result was built from a success, with no value");

}  // namespace base
