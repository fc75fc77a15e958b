// What the service manager is told about the relay: start-up finished,
// shutdown begun, and, while the event loop turns, that it is alive.
//
// systemd's notification protocol (sd_notify(3)): a unit of Type=notify
// waits for READY=1, and with WatchdogSec= it kills and restarts a service
// that sends no WATCHDOG=1 within the period. The loop sends it, so a loop
// that stops turning is restarted even while the process lives on.
#pragma once

#include <chrono>
#include <memory>

namespace tallowgate::relay {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Captures open, sockets bound: the relay is serving.
  virtual void Ready() = 0;
  // Shutdown has begun.
  virtual void Stopping() = 0;
  // How often the loop must call Alive; zero when nobody is watching.
  virtual std::chrono::microseconds AliveInterval() const = 0;
  // The loop has turned since the last call.
  virtual void Alive() = 0;
};

// Tells nobody anything; for a relay that no service manager watches.
ServiceNotifier& NoServiceNotifier();

// Notifies through $NOTIFY_SOCKET when it is set (the process was started
// by systemd with Type=notify), and does nothing otherwise. AliveInterval
// is half of $WATCHDOG_USEC, when the watchdog is on for this process.
// Notification failures are ignored: the service manager sees them as
// silence, which is what it acts on.
std::unique_ptr<ServiceNotifier> NewSystemdNotifier();

}  // namespace tallowgate::relay
