// Capturing log lines in tests of any module:
//
//   tallowgate::testing::CaptureLines logs;
//   ... code under test ...
//   EXPECT_THAT(logs.Lines(), Contains(R"({"level":"warn","error":"...","message":"..."})"));
//   EXPECT_EQ(logs.Count("Forwarded"), 1u);
//
// While it lives, every event from trace up is written as one JSON line
// (no time, no caller, no "\n") into the capture; destruction puts back
// the logger and minimum level that were installed before. Init or
// Configure during a capture replace it. Make one at a time. Header-only,
// so that only the tests that log link the log library.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/output.h"

namespace tallowgate::testing {

class CaptureLines {
 public:
  CaptureLines() : shared_(std::make_shared<Shared>()), previous_(log::Installed()), previousLevel_(log::MinLevel()) {
    auto out = std::make_shared<log::Output>();
    out->layout = log::Layout::kJSON;
    // Held by the Output too: a thread that took the Output just before
    // destruction may still write into it safely.
    out->write = [shared = shared_](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(shared->mu);
      shared->lines.emplace_back(line);
    };
    log::SetMinLevel(log::Level::kTrace);
    log::Install(std::move(out));
  }
  ~CaptureLines() {
    log::Install(previous_);
    log::SetMinLevel(previousLevel_);
  }
  CaptureLines(const CaptureLines&) = delete;
  CaptureLines& operator=(const CaptureLines&) = delete;

  // The lines captured so far, oldest first. Any thread.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(shared_->mu);
    return shared_->lines;
  }
  // How many of the lines captured so far contain needle. Any thread.
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(shared_->mu);
    return static_cast<size_t>(std::ranges::count_if(
        shared_->lines, [needle](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  void Clear() {
    std::lock_guard lock(shared_->mu);
    shared_->lines.clear();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const log::Output> previous_;
  log::Level previousLevel_;
};

}  // namespace tallowgate::testing
