#include "canio/logger.h"

namespace canio {
namespace {

class Noop final : public Logger {
 public:
  void Debugf(std::string_view, Args) override {}
  void Infof(std::string_view, Args) override {}
  void Warnf(std::string_view, Args) override {}
};

class ToBase final : public Logger {
 public:
  explicit ToBase(base::LoggerPtr l) : l_(std::move(l)) {}
  void Debugf(std::string_view f, Args a) override { log(base::Level::kDebug, f, a); }
  void Infof(std::string_view f, Args a) override { log(base::Level::kInfo, f, a); }
  void Warnf(std::string_view f, Args a) override { log(base::Level::kWarn, f, a); }

 private:
  void log(base::Level level, std::string_view f, Args a) {
    if (!l_ || !l_->Enabled(level)) return;
    l_->Log(level, base::VSprintf(f, a));
  }
  base::LoggerPtr l_;
};

}  // namespace

LoggerPtr noopLogger() {
  static const LoggerPtr l = std::make_shared<Noop>();
  return l;
}

LoggerPtr NewBaseLogger(base::LoggerPtr logger) { return std::make_shared<ToBase>(std::move(logger)); }

}  // namespace canio
