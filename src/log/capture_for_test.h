// Capturing log lines in tests of other modules:
//
//   log::testing::CaptureLines logs;
//   ... code under test ...
//   EXPECT_THAT(logs.Lines(), Contains(R"({"level":"warn","error":"...","message":"..."})"));
//
// While it lives, every event from trace up is written as one JSON line
// (no time, no caller, no "\n") into the capture; destruction puts back
// the logger and minimum level that were installed before. Init or
// Configure during a capture replace it. Make one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/output.h"

namespace tallowgate::log::testing {

class CaptureLines {
 public:
  CaptureLines();
  ~CaptureLines();
  CaptureLines(const CaptureLines&) = delete;
  CaptureLines& operator=(const CaptureLines&) = delete;

  // The lines captured so far, oldest first. Any thread.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const Output> previous_;
  Level previous_level_;
};

}  // namespace tallowgate::log::testing
