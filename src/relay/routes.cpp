// The routes over time: their deadlines, their end, a client's RELEASE,
// their record on disk and their return at start-up.
#include <algorithm>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/customer_link.h"
#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {
namespace {

// Recorded changes are written this long after the first of them: a
// granted route is on disk within about this of its DHCPACK, and a burst
// of ACKs costs one write.
constexpr std::chrono::seconds kFlushDelay{1};

bool IsV4(const IPAddr& prefix) { return prefix.Is4() || prefix.Is4In6(); }

metrics::Family FamilyOf(const IPAddr& prefix) {
  return IsV4(prefix) ? metrics::Family::kIPv4 : metrics::Family::kIPv6;
}

// "10.1.2.3/32", "2001:db8:1200::/40": the destination as the kernel keys it.
std::string PrefixText(const IPAddr& prefix, int prefixLen) {
  return fmt::format("{}/{}", prefix.Unmap().WithoutZone().String(),
                     prefixLen == 0 ? (IsV4(prefix) ? 32 : 128) : prefixLen);
}

}  // namespace

std::chrono::steady_clock::time_point Relay::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point Relay::WallNow() const {
  return wallClock_ ? wallClock_() : std::chrono::system_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> Relay::NextTimer() const {
  const auto next = routes_.NextDeadline();
  if (!flushAt_) return next;
  return next ? std::min(*next, *flushAt_) : *flushAt_;
}

void Relay::RunTimers() {
  const auto next = NextTimer();
  if (!next) return;
  const auto now = Now();
  if (*next > now) return;
  for (const HeldRoute& route : routes_.TakeDue(now)) ExpireRoute(route);
  if (flushAt_ && *flushAt_ <= now) FlushRouteState();
}

Status Relay::StartRouteStateWriter() {
  if (!state_ || writer_) return {};
  try {
    writer_ = std::make_unique<RouteStateWriter>(
        *state_, [this](const Error& err) { RouteStateWriteFailed(err); }, kFlushDelay);
  } catch (const std::system_error& e) {
    // Thread creation fails only when the system is out of threads or
    // memory; the exception stays inside this module.
    return Fail(std::string("starting route state writer: ") + e.what());
  }
  // What the loop thread left to its own timer is the writer's now.
  if (flushAt_) {
    flushAt_.reset();
    writer_->Signal();
  }
  return {};
}

void Relay::RouteStateWriteFailed(const Error& err) {
  counters_.RouteStateWriteFailures().Add();
  log::AtError(limits_).Err(err).Msg("Failed to write route state");
}

void Relay::RouteStateChanged() {
  if (writer_) {
    writer_->Signal();
  } else if (!flushAt_ && state_->Pending()) {
    flushAt_ = Now() + kFlushDelay;
  }
}

void Relay::FlushRouteState() {
  flushAt_.reset();
  if (!state_) return;
  if (writer_) {
    // Its stop writes what waits, on this thread; the file is this
    // thread's alone from here on.
    writer_.reset();
  } else if (state_->Pending()) {
    if (auto written = state_->Flush(); !written) RouteStateWriteFailed(written.error());
  }
  // What is still pending (a failed write) is tried again later.
  if (state_->Pending()) flushAt_ = Now() + kFlushDelay;
}

void Relay::CountHeld() {
  counters_.RoutesHeld(metrics::Family::kIPv4).Set(static_cast<int64_t>(routes_.Count(true)));
  counters_.RoutesHeld(metrics::Family::kIPv6).Set(static_cast<int64_t>(routes_.Count(false)));
}

void Relay::Hold(const netlink::RouteRequest& q, int linkIndex,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (state_) {
    RouteRecord record{q.Prefix, q.PrefixLen, q.Gateway, q.PreferredSource, q.Parent, {q.Outer, q.Inner}, q.MTU,
                       std::nullopt};
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - Now());
      record.Deadline =
          std::chrono::duration_cast<std::chrono::seconds>((WallNow() + left).time_since_epoch()).count();
    }
    state_->Put(record);
    RouteStateChanged();
  }
  routes_.Put({q.Prefix, q.PrefixLen, q.Outer, q.Inner, q.Protocol, linkIndex, deadline});
  CountHeld();
}

void Relay::Forget(const IPAddr& prefix, int prefixLen) {
  routes_.Take(prefix, prefixLen);
  if (state_) {
    state_->Remove(prefix, prefixLen);
    RouteStateChanged();
  }
  CountHeld();
}

void Relay::RouteInstalled(const netlink::RouteRequest& request, int linkIndex,
                           std::optional<std::chrono::seconds> lifetime) {
  if (!policy_.Expire) return;
  std::optional<RouteBook::TimePoint> deadline;
  if (lifetime) {
    deadline = Now() + *lifetime + policy_.Grace;
  } else {
    log::AtDebug()
        .Str("prefix", PrefixText(request.Prefix, request.PrefixLen))
        .Str("link", CustomerLinkName(request.Outer, request.Inner))
        .Msg("Lease without end, route kept until replaced or released");
  }
  Hold(request, linkIndex, deadline);
}

void Relay::ExpireRoute(const HeldRoute& route) {
  const std::string prefix = PrefixText(route.Prefix, route.PrefixLen);
  const std::string link = CustomerLinkName(route.Outer, route.Inner);
  // The book let go of it already; the record goes as well, whatever the
  // kernel says: the route is no longer the relay's to keep.
  Forget(route.Prefix, route.PrefixLen);
  // IPv4 routes have no expiry in the kernel. The route goes only if it is
  // still the relay's and still on the link it was installed on: the
  // operator, or a later lease on another link, may have taken it over.
  if (IsV4(route.Prefix)) {
    auto removed = kernel_.RemoveRoute({route.Prefix, route.PrefixLen, route.Protocol, route.LinkIndex});
    if (!removed) {
      log::AtError(limits_)
          .Err(removed.error())
          .Str("prefix", prefix)
          .Str("link", link)
          .Msg("Failed to remove route");
      return;
    }
    if (!*removed) {
      log::AtDebug()
          .Str("prefix", prefix)
          .Str("link", link)
          .Msg("Expired route is no longer the relay's, left alone");
      return;
    }
  }
  counters_.RoutesRemoved(FamilyOf(route.Prefix), metrics::RouteRemoval::kExpired).Add();
  log::AtInfo().Str("prefix", prefix).Str("link", link).Msg("Route expired");
}

void Relay::ReleaseRoute(const IPAddr& prefix, int prefixLen, const packet::VlanTag& tag, const std::string& iface) {
  const std::string link = CustomerLinkName(tag.Outer, tag.Inner);
  const std::string text = PrefixText(prefix, prefixLen);
  const auto notTheirs = [&] {
    log::AtDebug()
        .Str("prefix", text)
        .Str("link", link)
        .Str("interface", iface)
        .Msg("Released address has no route of this customer");
  };
  // Only this customer's own link on the interface the message came in on
  // counts: a client naming another customer's address removes nothing.
  auto index = kernel_.CustomerLinkOn(tag.Outer, tag.Inner, iface);
  if (!index) {
    log::AtError(limits_).Err(index.error()).Str("link", link).Msg("Failed to look up customer link");
    return;
  }
  if (!*index) return notTheirs();
  auto removed = kernel_.RemoveRoute({prefix, prefixLen, policy_.Protocol, **index});
  if (!removed) {
    log::AtError(limits_).Err(removed.error()).Str("prefix", text).Str("link", link).Msg("Failed to remove route");
    return;
  }
  if (!*removed) return notTheirs();
  Forget(prefix, prefixLen);
  counters_.RoutesRemoved(FamilyOf(prefix), metrics::RouteRemoval::kReleased).Add();
  log::AtInfo().Str("prefix", text).Str("link", link).Msg("Route released");
}

RestoreCounts Relay::RestoreRoutes(const LoadedRoutes& loaded) {
  RestoreCounts counts;
  if (loaded.Skipped > 0)
    log::AtWarn().Int("skipped", static_cast<int64_t>(loaded.Skipped)).Msg("Skipped damaged route records");
  const auto now = Now();
  const auto wallNow = WallNow();
  // The destinations the file holds after the expired ones are dropped:
  // the sweep leaves exactly these.
  std::set<RouteKey> recorded, expired;
  for (const RouteRecord& record : loaded.Records) {
    const RouteKey key = RouteKey::Of(record.Prefix, record.PrefixLen);
    const std::string prefix = PrefixText(record.Prefix, record.PrefixLen);
    const std::string link = CustomerLinkName(record.Tag.Outer, record.Tag.Inner);
    std::optional<std::chrono::seconds> left;
    if (record.Deadline) {
      left = std::chrono::seconds(*record.Deadline) -
             std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch());
      if (left->count() <= 0) {
        ++counts.Expired;
        expired.insert(key);
        if (state_) state_->Remove(record.Prefix, record.PrefixLen);
        continue;
      }
    }
    recorded.insert(key);
    const auto failed = [&](const Error& error) {
      ++counts.Failed;
      log::AtError(limits_)
          .Err(error)
          .Str("prefix", prefix)
          .Str("link", link)
          .Str("interface", record.Interface)
          .Msg("Failed to restore route");
    };
    // The checks of the reply paths: the interface must still be a
    // downstream one, and existing customer links must be its own (and
    // custs.O of outer_vlan_protocol when that is set).
    if (std::ranges::find(config_.DownstreamInterfaces, record.Interface) == config_.DownstreamInterfaces.end()) {
      failed(Error("interface is not a downstream interface"));
      continue;
    }
    if (!CustomerLinksBelongTo(record.Tag, record.Interface)) {
      failed(Error("customer link sits on another interface or speaks another VLAN protocol"));
      continue;
    }
    netlink::RouteRequest request{.Prefix = record.Prefix,
                                  .PrefixLen = record.PrefixLen,
                                  .Gateway = record.Gateway,
                                  .PreferredSource = record.PreferredSource,
                                  .Outer = record.Tag.Outer,
                                  .Inner = record.Tag.Inner,
                                  .Parent = record.Interface,
                                  .MTU = record.MTU,
                                  .Protocol = policy_.Protocol};
    // The recorded deadline is the route's end, grace included.
    if (left && !IsV4(record.Prefix))
      request.Expires = static_cast<uint32_t>(std::min<int64_t>(left->count(), 0xfffffffe));
    auto linkIndex = kernel_.AddRoute(request);
    if (!linkIndex) {
      failed(linkIndex.error());
      continue;
    }
    ++counts.Restored;
    counters_.RoutesRestored(FamilyOf(record.Prefix)).Add();
    routes_.Put({request.Prefix, request.PrefixLen, request.Outer, request.Inner, request.Protocol, *linkIndex,
                 left ? std::optional(now + *left) : std::nullopt});
  }
  CountHeld();

  // The sweep: routes of the relay's protocol the file does not hold went
  // out of its hands (an expiry or release while it was not running, a
  // record that never reached the disk). A route of the boot protocol may
  // be anybody's: no sweep then.
  if (policy_.Protocol != netlink::kProtocolBoot) {
    auto held = kernel_.RoutesOfProtocol(policy_.Protocol);
    if (!held) log::AtError().Err(held.error()).Msg("Failed to list the kernel's routes");
    for (const netlink::KernelRoute& route : held.value_or(std::vector<netlink::KernelRoute>{})) {
      const RouteKey key = RouteKey::Of(route.Prefix, route.PrefixLen);
      if (recorded.contains(key)) continue;
      auto removed = kernel_.RemoveRoute({route.Prefix, route.PrefixLen, route.Protocol, route.OutputIndex});
      if (!removed || !*removed) {
        if (!removed)
          log::AtError(limits_)
              .Err(removed.error())
              .Str("prefix", PrefixText(route.Prefix, route.PrefixLen))
              .Msg("Failed to remove route");
        continue;
      }
      const bool wasExpired = expired.contains(key);
      if (!wasExpired) ++counts.Swept;
      counters_.RoutesRemoved(FamilyOf(route.Prefix),
                              wasExpired ? metrics::RouteRemoval::kExpired : metrics::RouteRemoval::kSwept)
          .Add();
    }
  }
  FlushRouteState();
  log::AtInfo()
      .Int("restored", counts.Restored)
      .Int("expired", counts.Expired)
      .Int("swept", counts.Swept)
      .Int("failed", counts.Failed)
      .Msg("Restored routes");
  return counts;
}

}  // namespace tallowgate::relay
