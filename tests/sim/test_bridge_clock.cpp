// The clock that turns every bridge of a process, with stand-in members: one
// thread for all, a turn when due, when woken or when the member's line is
// ready, and none once a member has left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/bridge_clock.h"

namespace {

using namespace std::chrono_literals;
using sim::ClockMember;
using sim::SharedClock;
using Clock = SharedClock::Clock;

class FakeMember : public ClockMember {
 public:
  FakeMember() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakeMember() override { ::close(wakeFd_); }

  bool Turn(Wait *wait) override {
    std::lock_guard lk(mu_);
    ++turns_;
    thread_ = std::this_thread::get_id();
    lastTurn_ = Clock::now();
    wait->deadline = next_;
    wait->lineFd = lineFd_;
    wait->events = lineFd_ >= 0 ? POLLIN : 0;
    next_ = Clock::time_point::max();
    cv_.notify_all();
    return true;
  }
  void AfterPoll(short revents) override {
    std::lock_guard lk(mu_);
    polled_ |= revents;
    if (lineFd_ >= 0) {
      char buf[16];
      [[maybe_unused]] ssize_t n = ::read(lineFd_, buf, sizeof buf);
    }
  }
  int WakeFd() const override { return wakeFd_; }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  void setNext(Clock::time_point t) {
    std::lock_guard lk(mu_);
    next_ = t;
  }
  void setLine(int fd) {
    std::lock_guard lk(mu_);
    lineFd_ = fd;
  }
  // Waits (bounded) until more than `n` turns were taken.
  bool waitTurns(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return turns_ > n; });
  }
  int turns() {
    std::lock_guard lk(mu_);
    return turns_;
  }
  short polled() {
    std::lock_guard lk(mu_);
    return polled_;
  }
  std::thread::id thread() {
    std::lock_guard lk(mu_);
    return thread_;
  }
  Clock::time_point lastTurn() {
    std::lock_guard lk(mu_);
    return lastTurn_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakeFd_;
  int turns_ = 0;
  short polled_ = 0;
  int lineFd_ = -1;
  std::thread::id thread_;
  Clock::time_point lastTurn_{};
  Clock::time_point next_ = Clock::time_point::max();
};

TEST(SharedClock, TurnsAMemberWhenDueWhenWokenAndWhenItsLineIsReady) {
  FakeMember m;
  std::string error;
  auto clock = SharedClock::Join(&m, &error);
  ASSERT_TRUE(clock) << error;
  ASSERT_TRUE(m.waitTurns(0)) << "a member's first turn comes at once";

  // Due: the turn comes, and not before its deadline.
  int n = m.turns();
  const auto due = Clock::now() + 20ms;
  m.setNext(due);
  m.wake();
  ASSERT_TRUE(m.waitTurns(n));
  n = m.turns();
  ASSERT_TRUE(m.waitTurns(n));
  EXPECT_GE(m.lastTurn(), due);

  // Woken.
  n = m.turns();
  m.wake();
  ASSERT_TRUE(m.waitTurns(n));

  // Its line is ready: AfterPoll sees the events before the turn.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
  m.setLine(pipe[0]);
  n = m.turns();
  m.wake();
  ASSERT_TRUE(m.waitTurns(n));
  n = m.turns();
  ASSERT_EQ(::write(pipe[1], "x", 1), 1);
  ASSERT_TRUE(m.waitTurns(n));
  EXPECT_TRUE(m.polled() & POLLIN);

  clock->Leave(&m);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(SharedClock, OneThreadTurnsEveryMemberAndNoneAfterItLeft) {
  FakeMember a, b;
  std::string error;
  auto ca = SharedClock::Join(&a, &error);
  ASSERT_TRUE(ca) << error;
  auto cb = SharedClock::Join(&b, &error);
  ASSERT_TRUE(cb) << error;
  EXPECT_EQ(ca, cb) << "one clock for the process";
  ASSERT_TRUE(a.waitTurns(0));
  ASSERT_TRUE(b.waitTurns(0));
  EXPECT_EQ(a.thread(), b.thread());
  EXPECT_NE(a.thread(), std::this_thread::get_id());

  ca->Leave(&a);
  const int left = a.turns();
  // b goes on being turned; a never again.
  for (int i = 0; i < 3; ++i) {
    const int n = b.turns();
    a.wake();
    b.wake();
    ASSERT_TRUE(b.waitTurns(n));
  }
  EXPECT_EQ(a.turns(), left);
  cb->Leave(&b);
}

}  // namespace
