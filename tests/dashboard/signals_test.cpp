#include "dashboard/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "testutil/status.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;

bool HasDefaultDisposition(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(ShutdownSignalsTest, FirstSignalCancelsAndStopRestoresDefaults) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ShutdownSignals signals;
    auto ctx = signals.Install(base::Context::Background());
    ASSERT_OK(ctx);
    EXPECT_FALSE(HasDefaultDisposition(sig));
    EXPECT_FALSE((*ctx)->Done());

    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE((*ctx)->WaitFor(2s));
    EXPECT_TRUE(base::Is((*ctx)->Err(), base::ErrCanceled));

    // Until Stop, more signals are taken without ending the process.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    std::this_thread::sleep_for(50ms);

    signals.Stop();
    EXPECT_TRUE(HasDefaultDisposition(SIGINT));
    EXPECT_TRUE(HasDefaultDisposition(SIGTERM));
    signals.Stop();  // a second Stop changes nothing
  }
}

TEST(ShutdownSignalsTest, ContextStaysLiveWithoutSignalAndFollowsParent) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  ShutdownSignals signals;
  auto ctx = signals.Install(parent);
  ASSERT_OK(ctx);
  EXPECT_FALSE((*ctx)->WaitFor(100ms));
  cancelParent();
  EXPECT_TRUE((*ctx)->WaitFor(1s));
  signals.Stop();
  EXPECT_TRUE(HasDefaultDisposition(SIGTERM));
}

}  // namespace
}  // namespace dashboard
