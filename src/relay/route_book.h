// The routes the relay installed and has not taken away, each with its
// deadline: the book that expiry, RELEASE and the state file read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/ipaddr.h"

namespace tallowgate::relay {

// One route the relay installed: what its end needs (the rest of it is in
// the state file), small because there may be 100,000 of them.
struct HeldRoute {
  using TimePoint = std::chrono::steady_clock::time_point;
  IPAddr Prefix;                      // as installed
  int PrefixLen = 0;                  // 0: a host route
  uint16_t Outer = 0, Inner = 0;      // the customer tag, for the log
  uint8_t Protocol = 0;               // rtm_protocol it was installed with
  int LinkIndex = 0;                  // the customer link it went through
  std::optional<TimePoint> Deadline;  // none: without end
};

// Keyed by destination (prefix and effective length, an IPv4-mapped prefix
// taken as IPv4), as the kernel keys a main-table route: a later install of
// the same destination replaces the entry and its deadline. The deadlines
// are kept in order beside the entries, so the next one is found at once
// and an idle relay sleeps until it (no scan). Used by the event loop's
// thread only.
class RouteBook {
 public:
  using TimePoint = HeldRoute::TimePoint;

  // Records route, replacing any entry of the same destination.
  void Put(HeldRoute route);
  // Forgets the destination; its entry, when there was one.
  std::optional<HeldRoute> Take(const IPAddr& prefix, int prefixLen);
  // The earliest deadline held; none when no route has one.
  std::optional<TimePoint> NextDeadline() const;
  // Takes every entry whose deadline is at or before now, earliest first.
  std::vector<HeldRoute> TakeDue(TimePoint now);
  // Routes held, of one family (IPv4 when v4).
  size_t Count(bool v4) const { return v4 ? countV4_ : countV6_; }
  size_t Size() const { return entries_.size(); }

 private:
  struct Key {
    bool V4 = false;
    IPAddr::V6Bytes Bytes{};
    int PrefixLen = 0;
    auto operator<=>(const Key&) const = default;
  };
  static Key KeyOf(const IPAddr& prefix, int prefixLen);
  void Erase(std::map<Key, HeldRoute>::iterator it);

  std::map<Key, HeldRoute> entries_;
  std::set<std::pair<TimePoint, Key>> deadlines_;
  size_t countV4_ = 0, countV6_ = 0;
};

}  // namespace tallowgate::relay
