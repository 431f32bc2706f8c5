/*
 * Keeps one process-wide set of hooks, which callers can replace through the returned reference.
 */
#include "support/clock.h"

#include <thread>

namespace holt {

clockHooks& clock() {
  static clockHooks hooks{
      [] { return std::chrono::system_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return hooks;
}

}  // namespace holt
