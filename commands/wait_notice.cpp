/*
 * A thread waits one second on a condition variable, then prints the line unless the destructor
 * has set the flag and woken it first.
 */
#include "commands/wait_notice.h"

#include <chrono>
#include <iostream>

namespace holt {

waitNotice::waitNotice(std::string line) : line_(std::move(line)) {
  timer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    if (done_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; })) return;
    std::cerr << line_ << '\n' << std::flush;
  });
}

waitNotice::~waitNotice() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  done_.notify_one();
  // Destroying a std::thread that is still joinable would terminate the program.
  timer_.join();
}

}  // namespace holt
