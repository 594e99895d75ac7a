#pragma once
// The clock that turns every virtual bridge of the process: one thread that
// takes each member's turn when it comes due, when a call wakes the member
// or when the member's serial line is ready, so that many bridges cost one
// thread's wake-ups. Members join when they start and leave when they stop;
// the last to leave ends the thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// What the clock turns (BridgeModel).
class ClockMember {
 public:
  using Clock = std::chrono::steady_clock;
  // What a turn leaves the clock to wait for.
  struct Wait {
    Clock::time_point deadline = Clock::time_point::max();
    Clock::duration lateness{};  // every timed wake-up comes this much late
    int lineFd = -1;             // the serial line to poll, with these events
    short events = 0;
  };
  // Moves what came due, then says what to wait for; false once stopping.
  virtual bool Turn(Wait *wait) = 0;
  // The line's poll came back with these events (before the next turn).
  virtual void AfterPoll(short revents) = 0;
  // An eventfd that a call into the member writes to wake the clock.
  virtual int WakeFd() const = 0;

 protected:
  virtual ~ClockMember() = default;
};

class SharedClock {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;
  // The process's clock, started by its first member; null with *error when
  // the system refuses a thread or an eventfd.
  static std::shared_ptr<SharedClock> Join(ClockMember *member, std::string *error);
  explicit SharedClock(Key);
  ~SharedClock();  // joins the thread
  SharedClock(const SharedClock &) = delete;
  SharedClock &operator=(const SharedClock &) = delete;
  // Returns once the thread is done with the member (a turn in progress ends).
  void Leave(ClockMember *member);

 private:
  struct Member {
    ClockMember *member;
    Clock::time_point due = Clock::time_point::min();
    Clock::duration lateness{};
    int lineFd = -1;
    short events = 0;
    short lineReady = 0;  // the line's poll events since its last turn
    bool woken = true;
  };
  bool Started(std::string *error) const;
  void WakeUp();
  void Run();

  std::mutex mu_;  // members_ and their turns
  std::vector<Member> members_;
  int wakeFd_ = -1;
  bool stop_ = false;
  std::string why_;  // why the thread could not start
  std::thread thread_;
};

}  // namespace sim
