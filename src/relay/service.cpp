#include "relay/service.h"

#include <systemd/sd-daemon.h>

namespace tallowgate::relay {
namespace {

class Silent : public ServiceNotifier {
 public:
  void Ready() override {}
  void Stopping() override {}
  std::chrono::microseconds AliveInterval() const override { return {}; }
  void Alive() override {}
};

class Systemd : public ServiceNotifier {
 public:
  Systemd() {
    uint64_t usec = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID (if set) is us.
    if (sd_watchdog_enabled(0, &usec) > 0) interval_ = std::chrono::microseconds(usec / 2);
  }
  // unset_environment 0: the variables stay for any later call.
  void Ready() override { sd_notify(0, "READY=1"); }
  void Stopping() override { sd_notify(0, "STOPPING=1"); }
  std::chrono::microseconds AliveInterval() const override { return interval_; }
  void Alive() override { sd_notify(0, "WATCHDOG=1"); }

 private:
  std::chrono::microseconds interval_{};
};

}  // namespace

ServiceNotifier& NoServiceNotifier() {
  static Silent silent;
  return silent;
}

std::unique_ptr<ServiceNotifier> NewSystemdNotifier() { return std::make_unique<Systemd>(); }

}  // namespace tallowgate::relay
