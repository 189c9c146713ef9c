/*
 * Keeps the set of open connections, admits new ones within a total and a per-source limit, and
 * closes them at shutdown. The bookkeeping is guarded by mu_, while the closing itself is posted
 * to the executor of the connection or acceptor. An evicted connection stays in the set until
 * Remove, so separate eviction counters keep it from counting against the limits. Shutdown starts
 * with BeginShutdown, after which WaitClosed or WaitEmpty waits for Remove to empty the set.
 */
#include "httpserver/connections.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace httpserver {

bool Connections::Add(const ConnPtr& c) {
  std::vector<ConnPtr> evict;
  {
    base::MutexLock lk(mu_);
    if (shuttingDown_) return false;
    // Picks the connection with the earliest since that is neither busy nor already evicted; a
    // null source means any source.
    auto oldestWaiting = [&](const std::string* source) REQUIRES(mu_) {
      ConnPtr best;
      for (const auto& o : conns_) {
        if (o->state == ConnState::kBusy || o->evicted) continue;
        if (source && o->source != *source) continue;
        if (!best || o->since < best->since) best = o;
      }
      return best;
    };
    // Indexing creates the entry, so both refusals below erase it again if it is still 0.
    int& fromSource = perSource_[c->source];
    // Evicted connections are on their way out and do not count. With a limit of 4, a source with
    // 5 entries of which 1 is evicted stands at 4, so another must go. Local connections skip this
    // limit.
    if (!c->local && limits_.maxConnectionsPerSource > 0 &&
        fromSource - evictedOf(c->source) >= limits_.maxConnectionsPerSource) {
      auto o = oldestWaiting(&c->source);
      if (!o) {
        if (fromSource == 0) perSource_.erase(c->source);
        return false;
      }
      o->evicted = true;
      evict.push_back(o);
    }
    // An eviction for the source limit already makes room for the newcomer, so a second one is not
    // needed.
    if (limits_.maxConnections > 0 && conns_.size() - evictedCount_ >= static_cast<size_t>(limits_.maxConnections) &&
        evict.empty()) {
      if (auto o = oldestWaiting(nullptr)) {
        o->evicted = true;
        evict.push_back(o);
      } else if (!(c->local && limits_.admitLocalBeyondCap)) {
        if (fromSource == 0) perSource_.erase(c->source);
        return false;
      }
    }
    for (const auto& o : evict) ++evictedCount_, ++evictedBySource_[o->source];
    ++fromSource;
    conns_.insert(c);
  }
  for (const auto& o : evict) CloseOn(o);
  return true;
}

int Connections::evictedOf(const std::string& source) const {
  auto it = evictedBySource_.find(source);
  return it == evictedBySource_.end() ? 0 : it->second;
}

// A second call for the same connection leaves the counters alone, because erase then returns 0.
void Connections::Remove(const ConnPtr& c) {
  base::MutexLock lk(mu_);
  if (conns_.erase(c) != 0) {
    if (c->evicted) {
      --evictedCount_;
      if (--evictedBySource_[c->source] == 0) evictedBySource_.erase(c->source);
    }
    if (--perSource_[c->source] == 0) perSource_.erase(c->source);
  }
  changed_.notify_all();
}

// A connection still reading its header can be evicted, with its age counted from here; HeaderDone
// ends that.
bool Connections::StartRequest(const ConnPtr& c) {
  base::MutexLock lk(mu_);
  if (shuttingDown_) return false;
  c->state = ConnState::kHeader;
  c->since = std::chrono::steady_clock::now();
  return true;
}

void Connections::HeaderDone(const ConnPtr& c) {
  base::MutexLock lk(mu_);
  c->state = ConnState::kBusy;
}

void Connections::SetIdle(const ConnPtr& c) {
  base::MutexLock lk(mu_);
  c->state = ConnState::kIdle;
  c->since = std::chrono::steady_clock::now();
  changed_.notify_all();
}

bool Connections::ShuttingDown() {
  base::MutexLock lk(mu_);
  return shuttingDown_;
}

// The flag is tested under the same lock that BeginShutdown sets it under, so an acceptor is
// either in the list it copies or refused here.
bool Connections::AddAcceptor(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc) {
  base::MutexLock lk(mu_);
  if (shuttingDown_) return false;
  acceptors_.push_back(std::move(acc));
  return true;
}

void Connections::RemoveAcceptor(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acc) {
  base::MutexLock lk(mu_);
  std::erase(acceptors_, acc);
}

std::vector<ConnPtr> Connections::idle() const {
  std::vector<ConnPtr> out;
  for (const auto& c : conns_) {
    if (c->state == ConnState::kIdle) out.push_back(c);
  }
  return out;
}

// Without all, connections in a header or request are left to finish. Setting the flag and taking
// both copies under one lock lets no newcomer slip between them.
void Connections::BeginShutdown(bool all) {
  std::vector<ConnPtr> closing;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> accs;
  {
    base::MutexLock lk(mu_);
    shuttingDown_ = true;
    if (all) {
      closing.assign(conns_.begin(), conns_.end());
    } else {
      closing = idle();
    }
    accs = acceptors_;
  }
  for (auto& a : accs) {
    // Capturing the pointer by value keeps the acceptor alive until the handler runs.
    boost::asio::post(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  for (const auto& c : closing) CloseOn(c);
}

base::Error Connections::WaitClosed(const base::ContextPtr& ctx) {
  // Connections that finish their request from now on close themselves;
  // close those that become idle in between as well.
  base::UniqueLock lk(mu_);
  for (;;) {
    // An empty set counts as success even if ctx has already ended.
    if (conns_.empty()) return {};
    if (ctx && ctx->Done()) return ctx->Err();
    // A connection that is still idle in the next round is posted again, so closeNow must tolerate
    // repeated calls.
    std::vector<ConnPtr> nowIdle = idle();
    lk.Unlock();
    for (const auto& c : nowIdle) CloseOn(c);
    lk.Lock();
    // The 20 ms limit bounds how late the end of ctx is noticed, since nothing here signals
    // changed_ for it.
    changed_.wait_for(lk.native(), std::chrono::milliseconds(20));
  }
}

// Returns the same way when the limit runs out; Count tells whether connections remain.
void Connections::WaitEmpty(std::chrono::nanoseconds limit) {
  base::UniqueLock lk(mu_);
  changed_.wait_for(lk.native(), limit, [&]() REQUIRES(mu_) { return conns_.empty(); });
}

size_t Connections::Count() {
  base::MutexLock lk(mu_);
  return conns_.size();
}

void Connections::CloseOn(const ConnPtr& c) {
  boost::asio::post(c->ex, [c] { c->closeNow(); });
}

}  // namespace httpserver
