// A line that tells the user holt is waiting, shown only when the wait
// lasts: a scan, a manager call or a login that ends within a second says
// nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace holt {

class waitNotice {
 public:
  // Writes `line` and a line break to standard error if this object still
  // exists one second from now. `line` says what holt waits for and for
  // how long at most ("waiting for 10.0.0.5:22 to send its host key (up to
  // 10 s)").
  explicit waitNotice(std::string line);
  ~waitNotice();
  waitNotice(const waitNotice &) = delete;
  waitNotice &operator=(const waitNotice &) = delete;

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;
  std::string line_;
  std::thread timer_;
};

}  // namespace holt
