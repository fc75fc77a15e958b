// Waiting in tests for something another thread or the kernel does:
//
//   ASSERT_TRUE(tallowgate::testing::Eventually([&] { return logs.Count("Ready") == 1; }));
//
// The timeout bounds a wait that should end long before it; it is no
// timing check. Header-only.
#pragma once

#include <chrono>
#include <thread>

namespace tallowgate::testing {

// Polls pred every millisecond until it holds (true) or timeout has passed
// (false). pred is asked once more after the deadline before giving up.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tallowgate::testing
