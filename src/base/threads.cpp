#include "base/threads.h"

#include <mutex>
#include <system_error>

#include "base/format.h"

namespace base {

namespace {
std::mutex injectMu;
int passFirst = 0;  // guarded by injectMu
int failNext = 0;   // guarded by injectMu

bool takeInjectedFailure() {
  std::lock_guard lock(injectMu);
  if (failNext <= 0) return false;
  if (passFirst > 0) {
    --passFirst;
    return false;
  }
  --failNext;
  return true;
}
}  // namespace

void FailThreadStartsForTesting(int n, int after) {
  std::lock_guard lock(injectMu);
  failNext = n;
  passFirst = after;
}

Result<std::thread> StartThread(std::function<void()> fn) {
  if (takeInjectedFailure()) return Error::New("启动线程失败: Resource temporarily unavailable");
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error::New(std::string("启动线程失败: ") + e.what());
  }
}

Error StartDetached(std::function<void()> fn) {
  auto t = StartThread(std::move(fn));
  if (!t.ok()) return t.error();
  t->detach();
  return {};
}

}  // namespace base
