#include "log/capture_for_test.h"

namespace tallowgate::log::testing {

CaptureLines::CaptureLines()
    : shared_(std::make_shared<Shared>()), previous_(Installed()), previous_level_(MinLevel()) {
  auto out = std::make_shared<Output>();
  out->layout = Layout::kJSON;
  // Held by the Output too: a thread that took the Output just before
  // destruction may still write into it safely.
  out->write = [shared = shared_](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(shared->mu);
    shared->lines.emplace_back(line);
  };
  SetMinLevel(Level::kTrace);
  Install(std::move(out));
}

CaptureLines::~CaptureLines() {
  Install(previous_);
  SetMinLevel(previous_level_);
}

std::vector<std::string> CaptureLines::Lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

void CaptureLines::Clear() {
  std::lock_guard lock(shared_->mu);
  shared_->lines.clear();
}

}  // namespace tallowgate::log::testing
