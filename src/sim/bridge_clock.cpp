#include "sim/bridge_clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = SharedClock::Clock;

timespec ToTimespec(std::chrono::nanoseconds ns) {
  if (ns < 0ns) ns = 0ns;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

}  // namespace

std::shared_ptr<SharedClock> SharedClock::Join(ClockMember *member, std::string *error) {
  static std::mutex registry;
  static std::weak_ptr<SharedClock> current;
  std::shared_ptr<SharedClock> clock;
  {
    std::lock_guard lk(registry);
    clock = current.lock();
    if (!clock) {
      clock = std::make_shared<SharedClock>(Key{});
      if (!clock->Started(error)) return nullptr;
      current = clock;
    }
  }
  {
    std::lock_guard lk(clock->mu_);
    clock->members_.push_back({member});
  }
  clock->WakeUp();
  return clock;
}

SharedClock::SharedClock(Key) : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) {
    why_ = std::string("virtual bridge: cannot create its clock's wake-up event: ") +
           std::strerror(errno);
    return;
  }
  try {
    thread_ = std::thread(&SharedClock::Run, this);
  } catch (const std::system_error &e) {
    why_ = std::string("virtual bridge: cannot start its clock thread: ") + e.what();
  }
}

SharedClock::~SharedClock() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  WakeUp();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool SharedClock::Started(std::string *error) const {
  if (why_.empty()) return true;
  if (error) *error = why_;
  return false;
}

void SharedClock::Leave(ClockMember *member) {
  std::lock_guard lk(mu_);
  std::erase_if(members_, [member](const Member &m) { return m.member == member; });
}

void SharedClock::WakeUp() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void SharedClock::Run() {
  std::vector<pollfd> fds;
  std::vector<std::pair<ClockMember *, bool>> polled;  // per fd: whose, and its line or its wake-up
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Every member whose time has come, that was woken or whose line is ready
    // takes its turn; the others sleep on.
    const auto now = Clock::now();
    for (Member &m : members_) {
      if (m.due > now && !m.woken && m.lineReady == 0) continue;
      if (m.lineReady != 0) m.member->AfterPoll(m.lineReady);
      m.woken = false;
      m.lineReady = 0;
      ClockMember::Wait turn;
      if (!m.member->Turn(&turn)) {
        m.due = Clock::time_point::max();  // stopping: it leaves soon
        m.lineFd = -1;
        continue;
      }
      m.due = turn.deadline;
      m.lateness = turn.lateness;
      m.lineFd = turn.lineFd;
      m.events = turn.events;
    }
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    polled.assign(1, {nullptr, false});
    auto wait = Clock::duration::max();
    const auto before = Clock::now();
    for (const Member &m : members_) {
      fds.push_back({m.member->WakeFd(), POLLIN, 0});
      polled.push_back({m.member, false});
      if (m.lineFd >= 0) {
        fds.push_back({m.lineFd, m.events, 0});
        polled.push_back({m.member, true});
      }
      if (m.due == Clock::time_point::max()) continue;
      auto w = m.due - before;
      if (w > Clock::duration::zero()) w += m.lateness;
      wait = std::min(wait, w);
    }
    lk.unlock();
    timespec ts{};
    const timespec *timeout = nullptr;
    if (wait != Clock::duration::max()) {
      ts = ToTimespec(wait);
      timeout = &ts;
    }
    const int r = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    uint64_t count;
    lk.lock();
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) [[maybe_unused]]
      ssize_t n = ::read(wakeFd_, &count, sizeof count);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A member that left meanwhile is not looked at again.
      const auto it = std::find_if(members_.begin(), members_.end(),
                                   [&](const Member &m) { return m.member == polled[i].first; });
      if (it == members_.end()) continue;
      if (polled[i].second) {
        it->lineReady = fds[i].revents;
      } else {
        [[maybe_unused]] ssize_t n = ::read(fds[i].fd, &count, sizeof count);
        it->woken = true;
      }
    }
  }
}

}  // namespace sim
