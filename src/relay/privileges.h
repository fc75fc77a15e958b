// Giving up the privileges that start-up needs and the running relay does not.
#pragma once

#include "base/error.h"

namespace tallowgate::relay {

// Removes CAP_NET_BIND_SERVICE from the calling thread's effective,
// permitted, inheritable and ambient sets (and from the bounding set when
// the thread may change it), so that it cannot be raised again. Threads
// created by the caller afterwards start without it; capabilities are per
// thread, so threads that exist already keep theirs. Returns false when
// there was nothing to drop, true when it was dropped. Fails with the
// system's reason when the kernel refuses the change.
Result<bool> DropBindCapability();

}  // namespace tallowgate::relay
