/*
 * Keeps installed routes in a map by normalized destination and mirrors each deadline into an
 * ordered set of (deadline, key) pairs. The map, the set and the per-family counts must change
 * together, so Put, Take and TakeDue all remove through Erase.
 */
#include "relay/route_book.h"

namespace tallowgate::relay {

RouteBook::Key RouteBook::KeyOf(const IPAddr& prefix, int prefixLen) {
  const IPAddr plain = prefix.Unmap().WithoutZone();
  const bool v4 = plain.Is4();
  return Key{v4, plain.As16(), prefixLen == 0 ? (v4 ? 32 : 128) : prefixLen};
}

void RouteBook::Erase(std::map<Key, HeldRoute>::iterator it) {
  if (it->second.Deadline) deadlines_.erase({*it->second.Deadline, it->first});
  (it->first.V4 ? countV4_ : countV6_)--;
  entries_.erase(it);
}

void RouteBook::Put(HeldRoute route) {
  const Key key = KeyOf(route.Prefix, route.PrefixLen);
  if (auto it = entries_.find(key); it != entries_.end()) Erase(it);
  if (route.Deadline) deadlines_.emplace(*route.Deadline, key);
  (key.V4 ? countV4_ : countV6_)++;
  entries_.emplace(key, std::move(route));
}

std::optional<HeldRoute> RouteBook::Take(const IPAddr& prefix, int prefixLen) {
  auto it = entries_.find(KeyOf(prefix, prefixLen));
  if (it == entries_.end()) return std::nullopt;
  HeldRoute route = std::move(it->second);
  Erase(it);
  return route;
}

std::optional<RouteBook::TimePoint> RouteBook::NextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

std::vector<HeldRoute> RouteBook::TakeDue(TimePoint now) {
  std::vector<HeldRoute> due;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    // The set holds only keys still in entries_, so this find always succeeds.
    auto it = entries_.find(deadlines_.begin()->second);
    due.push_back(std::move(it->second));
    Erase(it);
  }
  return due;
}

}  // namespace tallowgate::relay
