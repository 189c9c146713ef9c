#include "cloudclient/client.h"

#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/threads.h"

namespace cloudclient {

const base::Error ErrSupervisorClosed = base::Error::New("云连接管理器已关闭");

namespace {

// How long Close waits for the running client to end. Its connection
// closes at once; only relayed requests still in the API handler can hold
// it up, and Run waits for those at most 5 s.
constexpr auto kCloseWait = std::chrono::seconds(20);

}  // namespace

Supervisor::Supervisor(base::ContextPtr ctx, Config base)
    : ctx_(std::move(ctx)), base_([&] {
        base.cloudURL.clear();
        base.enrollmentCode.clear();
        // The console asks whether the link is up: every client reports it here.
        base.linked = [connected = connected_, user = std::move(base.linked)](bool up) {
          connected->store(up);
          if (user) user(up);
        };
        return std::move(base);
      }()) {
  log_ = base_.log ? base_.log : base::DefaultLogger();
}

Supervisor::~Supervisor() {
  Close();
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::shared_ptr<Supervisor> NewSupervisor(base::ContextPtr ctx, Config base) {
  return std::make_shared<Supervisor>(std::move(ctx), std::move(base));
}

base::Error Supervisor::Configure(const base::ContextPtr& ctx, const std::string& cloudURL, const std::string& code) {
  base::MutexLock configuring(configureMu_);
  {
    // Fail early rather than enrol for nothing.
    base::MutexLock lock(mu_);
    if (closed_) return ErrSupervisorClosed;
  }
  Config cfg = base_;
  cfg.cloudURL = cloudURL;
  cfg.enrollmentCode = code;
  ASSIGN_OR_RETURN(std::shared_ptr<Client> client, Client::Open(std::move(cfg)));
  base::Error err = client->EnsureEnrolled(ctx);
  if (!err.ok() && base::Is(err, ErrCloudUnreachable)) {
    // Not refused, only not reached: the client keeps trying with its
    // back-off, and the caller still hears why it is not linked yet.
    RETURN_IF_ERROR(activate(std::move(client)));
    return err;
  }
  RETURN_IF_ERROR(err);
  return activate(std::move(client));
}

base::Error Supervisor::activate(std::shared_ptr<Client> client) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrSupervisorClosed;
  auto [runCtx, cancel] = base::WithCancel(ctx_);
  auto [doneCtx, markDone] = base::WithCancel(base::Context::Background());
  // A thread the system refuses is this call's error; the running client
  // then stays as it is.
  auto thread = base::StartThread([client = std::move(client), runCtx = runCtx, markDone = markDone, log = log_] {
    base::Error err = client->Run(runCtx);
    if (!err.ok() && !runCtx->Done()) log->Error("云连接已停止", {{"err", err}});
    markDone();
  });
  if (!thread.ok()) {
    cancel();
    return thread.error();
  }
  // The previous client is cancelled, not waited for: it ends on its own.
  if (cancelRunning_) cancelRunning_();
  threads_.push_back(std::move(*thread));
  cancelRunning_ = cancel;
  runningDone_ = doneCtx;
  return {};
}

LinkStatus Supervisor::Status() const {
  LinkStatus out;
  auto st = loadState(base_.statePath);
  if (st.ok() && !st->secret.empty() && st->deviceID == base_.deviceID) {
    out.enrolled = true;
    out.cloudURL = st->cloudURL;
  }
  out.connected = out.enrolled && connected_->load();
  return out;
}

base::Error Supervisor::Unlink() {
  base::MutexLock configuring(configureMu_);
  base::CancelFunc cancel;
  base::ContextPtr done;
  {
    base::MutexLock lock(mu_);
    cancel = std::exchange(cancelRunning_, nullptr);
    done = std::exchange(runningDone_, nullptr);
  }
  if (cancel) cancel();
  if (done && !done->WaitFor(kCloseWait)) log_->Warn("云连接关闭超时");
  std::error_code ec;
  if (!std::filesystem::remove(base_.statePath, ec) && ec) {
    return base::Errorf("删除云连接状态: %w", base::Error::New(ec.message()));
  }
  connected_->store(false);
  log_->Info("已解除云端关联", {{"device", base_.deviceID}});
  return {};
}

void Supervisor::Close() {
  base::CancelFunc cancel;
  base::ContextPtr done;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancel = cancelRunning_;
    done = runningDone_;
  }
  if (cancel) cancel();
  if (done && !done->WaitFor(kCloseWait)) log_->Warn("云连接关闭超时");
}

}  // namespace cloudclient
