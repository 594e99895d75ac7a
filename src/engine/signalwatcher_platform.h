#pragma once
// The system side of SignalWatcher: while a SignalRequests exists, SIGINT
// and SIGTERM are caught and each one becomes a byte (the signal's number)
// on a descriptor the event loop can watch; the previous handlers come back
// when it goes. One at a time: a second one stays inactive.
#include <memory>
#include <string>

namespace transfer::platform {

class SignalRequests {
 public:
  SignalRequests();
  ~SignalRequests();
  SignalRequests(const SignalRequests &) = delete;
  SignalRequests &operator=(const SignalRequests &) = delete;

  // False when the handlers could not be installed.
  bool Active() const { return readEnd_ >= 0; }
  // The descriptor that turns readable when a request came.
  int Descriptor() const { return readEnd_; }
  // The signal numbers that came since the last call, oldest first.
  std::string Take();

 private:
  struct Previous;
  int readEnd_ = -1;
  std::unique_ptr<Previous> previous_;
};

}  // namespace transfer::platform
