// The relay's run from a loaded configuration: its ports acquired, the
// event loop run, everything released on the way out.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "process/reload.h"

namespace tallowgate::relay {

// Opens the captures, binds the server sockets, opens the rtnetlink client,
// serves the metrics when asked to, builds the Relay from them, starts the
// shutdown signal task and the SIGHUP task (which calls reloadLogging) and
// runs the event loop on the calling thread until shutdown. The indexes are
// owned from here on; cfg must outlive the call. Each failure names the
// step and the port it concerns ("opening capture on eth1: ...").
//
// The way out is the same from every step: what the run acquired is held
// as members in the order it was acquired and released in reverse, each
// with a bounded stop, so that whatever reads a resource goes before it:
// the SIGHUP task (a reload stuck past process::kReloadStopBound is left
// to end with the process, see process/reload.h), the signal task (woken
// and joined), the Relay, the metrics endpoint (stops serving and joins its
// thread), the rtnetlink client, the sockets, the captures (closed, their
// readers joined). The loop's reader tasks end and are joined in RunLoop.
Status StartRelay(const config::Config& cfg, config::GiaddrTable giaddrV4, config::GiaddrTable giaddrV6,
                  process::LoggingLoader reloadLogging);

}  // namespace tallowgate::relay
