// The kernel's links as the relay last heard of them: name -> index, state,
// parent, without a request per lookup.
//
// Open fills the table with one dump of all links, on a NETLINK_ROUTE
// socket of its own that is subscribed to the link notifications
// (RTNLGRP_LINK). The kernel queues a notification on that socket as part
// of every link change, so a lookup first applies whatever has queued (one
// non-blocking read when nothing has): a link an operator deleted, renamed
// or re-created before the lookup is seen by it. Should the socket's buffer
// overflow, notifications are lost, and the next lookup loads the table
// afresh. An owner that polls the socket itself tells the cache when to
// read (NotificationFd).
//
// Not thread-safe: one thread (the relay's event loop) owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "netlink/link.h"

struct mnl_socket;
struct nlmsghdr;

namespace tallowgate::netlink {

class LinkCache {
 public:
  // Opens the socket in the calling thread's network namespace and loads
  // the table; a failure says which of the two steps failed.
  static Result<std::unique_ptr<LinkCache>> Open();
  ~LinkCache();
  LinkCache(const LinkCache&) = delete;
  LinkCache& operator=(const LinkCache&) = delete;

  // The link called name, or nullopt when there is none. Fails only when
  // the notifications cannot be read or the table cannot be reloaded.
  Result<std::optional<Link>> ByName(std::string_view name);
  // The link with this index, or nullopt.
  Result<std::optional<Link>> ByIndex(int index);

  // The link called name (or with this index) and every link under it, top
  // first (custs.100.200, custs.100, eth1), ending at a link without parent
  // or before one already listed; empty when there is no such link. One
  // read of the notifications for the whole walk. A parent missing from the
  // table fails (ErrLinkNotFound), naming its index and the link above it.
  // The links stay valid until the next lookup: the walk is kept in storage
  // of the cache's own, reused by every walk.
  Result<std::span<const Link>> Stack(std::string_view name);
  Result<std::span<const Link>> Stack(int index);
  // The top two of Stack(name), checked as the whole walk is, without
  // copying it: the link, and the one under it (nullptr when the walk ends
  // at the link). Pointers into the table, valid until the next lookup.
  struct TopOfStack {
    const Link& Top;
    const Link* Under;
  };
  Result<std::optional<TopOfStack>> Top(std::string_view name);

  // For an owner that waits on descriptors anyway (the relay's event loop): from
  // the first call on, lookups read the notification socket only after
  // NotificationsWaiting, which the owner calls when its wait says the
  // descriptor is readable, and once per round of work it does without
  // waiting in between. Nothing changed means no read at all, instead of
  // one empty read per lookup.
  int NotificationFd();
  void NotificationsWaiting() { unread_ = true; }
  // Reads what waits now (poll said the descriptor is readable); a failure
  // is left for the next lookup to report.
  void ReadNotifications() {
    unread_ = true;
    (void)Refresh();
  }

  // Full loads so far (1 after Open); tests and benchmarks read it.
  uint64_t Loads() const { return loads_; }

  // A number that changes whenever the table does, taken after the
  // notifications waiting have been read: an owner that keeps what a
  // lookup answered may use it again while the number stays the same.
  // Fails as a lookup does.
  Result<uint64_t> Version();

 private:
  LinkCache(mnl_socket* socket, uint32_t portid);
  // Reads the notifications queued so far into the table; after an
  // overflow, loads the whole table again.
  Status Refresh();
  // The walk of Stack over the table as it is, into stack_.
  Result<std::span<const Link>> StackFrom(const Link* top);
  // The link called name in the table as it is, or nullptr.
  const Link* Named(std::string_view name) const;
  // The same walk as pointers into the table, into walk_.
  Status Walk(const Link* top);
  Status Load();
  void Apply(const nlmsghdr* message);

  mnl_socket* socket_;
  uint32_t portid_;
  uint32_t seq_ = 1;
  uint64_t loads_ = 0;
  uint64_t version_ = 0;  // Version: links applied or removed, loads
  bool driven_ = false;  // NotificationFd was called
  bool unread_ = true;   // notifications may wait on the socket
  std::vector<uint8_t> buffer_;
  std::unordered_map<int, Link> byIndex_;
  std::unordered_map<std::string, int> indexOf_;
  std::vector<Link> stack_;  // the last walk of Stack
  std::vector<const Link*> walk_;  // the last walk of Walk
};

}  // namespace tallowgate::netlink
