// The kernel operations the reply paths need: customer links and routes.
// Behind an interface so the paths run against a fake in unit tests and
// against rtnetlink in the daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "base/vlan_protocol.h"
#include "netlink/client.h"
#include "netlink/link_cache.h"
#include "netlink/mtu.h"
#include "netlink/route.h"
#include "netlink/route_dump.h"

namespace tallowgate::relay {

// An existing link as the reply paths see it before they route through it.
struct LinkFacts {
  std::string Parent;         // the link it sits on; "" when it has none
  uint16_t VlanProtocol = 0;  // its tags' EtherType when it is a VLAN link, else 0
};

class KernelRoutes {
 public:
  virtual ~KernelRoutes() = default;
  // Ensures the customer link custs.O[.I] of request on its parent and
  // routes the prefix through it, replacing any route to the same
  // destination; returns the index of that link.
  virtual Result<int> AddRoute(const netlink::RouteRequest& request) = 0;
  // AddRoute for each of requests, in order: one result each, AddRoute's.
  // The reply paths hand it the routes of a turn of the loop at once. This
  // default calls AddRoute for one after the other.
  virtual std::vector<Result<int>> AddRoutes(std::span<const netlink::RouteRequest> requests);
  // AddRoutes into results (emptied first), whose storage the caller keeps
  // from turn to turn. This default calls AddRoutes.
  virtual void AddRoutesInto(std::span<const netlink::RouteRequest> requests, std::vector<Result<int>>& results);
  // Takes the route of removal away when the kernel's route to its
  // destination still has its protocol and goes through its link: true
  // when removed, false when the kernel holds no such route.
  virtual Result<bool> RemoveRoute(const netlink::RouteRemoval& removal) = 0;
  // The index of the customer link custs.O[.I] when it exists and is
  // iface's: custs.O directly on iface, custs.O.I on that custs.O. None
  // when it is missing or sits elsewhere.
  virtual Result<std::optional<int>> CustomerLinkOn(uint16_t outer, uint16_t inner, std::string_view iface) = 0;
  // Every main-table route in the kernel with this protocol, both families.
  virtual Result<std::vector<netlink::KernelRoute>> RoutesOfProtocol(uint8_t protocol) = 0;
  // The bottom-most link under the named one.
  virtual Result<std::string> GetRootParentInterface(std::string_view name) = 0;
  // The names of the link with this index and of every link under it, top
  // first (custs.100.200, custs.100, eth1). Empty when no link has it.
  virtual Result<std::vector<std::string>> LinkStack(int index) = 0;
  // LinkStack's names, valid until the next call (storage reused from call
  // to call, for the check of every server reply). This default keeps
  // LinkStack's answer.
  virtual Result<std::span<const std::string>> LinkStackView(int index);
  // The link called name: nullopt when there is none.
  virtual Result<std::optional<LinkFacts>> DescribeLink(std::string_view name) = 0;
  // For the event loop: a descriptor that polls readable when the kernel's
  // links have changed, or -1 (this default) when lookups need no telling.
  // From the first call on, LinkNotificationsReadable must be called when
  // it polls readable (the changes are read at once), and
  // LinkNotificationsWaiting once per round of work done without waiting
  // (the next lookup reads them).
  virtual int LinkNotificationFd() { return -1; }
  virtual void LinkNotificationsReadable() {}
  virtual void LinkNotificationsWaiting() {}

 private:
  std::vector<std::string> viewedStack_;  // LinkStackView's default
};

// The real thing: rtnetlink through a client of its own. A DHCPACK for a
// customer whose link exists costs one request, the route replace: links
// (the customer's, the stack under a reply's ingress link) come from a
// LinkCache kept current by link notifications, not from lookups per
// reply. A link the cache does not know, or knows as down, or that went
// away before the route reached the kernel, takes the full path: lookup,
// creation when missing (custs.O with the outer VLAN protocol it was
// given), bringing up, route.
class NetlinkKernel : public KernelRoutes {
 public:
  // Opens a NETLINK_ROUTE socket and the link cache in the calling
  // thread's network namespace; fails with the system's reason when the
  // socket cannot be opened or bound, or as the cache does. The custs.O
  // links it creates carry outerVlanProtocol (an EtherType, 802.1Q or
  // 802.1ad).
  static Result<std::unique_ptr<NetlinkKernel>> Open(uint16_t outerVlanProtocol = kEtherTypeDot1Q);
  // Talks to the kernel through client and looks links up in links; keeps
  // both (neither may be null).
  NetlinkKernel(std::unique_ptr<netlink::Client> client, std::unique_ptr<netlink::LinkCache> links,
                uint16_t outerVlanProtocol = kEtherTypeDot1Q);

  Result<int> AddRoute(const netlink::RouteRequest& request) override;
  // The routes through customer links the cache knows as up go to the
  // kernel together, one request each in one datagram, and their answers
  // are read together (netlink::ReplaceCustomerRoutes); every other takes
  // AddRoute's full path after the routes before it, so the kernel gets
  // the routes in the order given. A route whose link went away (ENODEV)
  // takes the full path once the others of its datagram are answered.
  std::vector<Result<int>> AddRoutes(std::span<const netlink::RouteRequest> requests) override;
  void AddRoutesInto(std::span<const netlink::RouteRequest> requests, std::vector<Result<int>>& results) override;
  Result<bool> RemoveRoute(const netlink::RouteRemoval& removal) override;
  Result<std::optional<int>> CustomerLinkOn(uint16_t outer, uint16_t inner, std::string_view iface) override;
  Result<std::vector<netlink::KernelRoute>> RoutesOfProtocol(uint8_t protocol) override;
  Result<std::string> GetRootParentInterface(std::string_view name) override;
  Result<std::vector<std::string>> LinkStack(int index) override;
  Result<std::span<const std::string>> LinkStackView(int index) override;
  Result<std::optional<LinkFacts>> DescribeLink(std::string_view name) override;
  int LinkNotificationFd() override { return links_->NotificationFd(); }
  void LinkNotificationsReadable() override { links_->ReadNotifications(); }
  void LinkNotificationsWaiting() override { links_->NotificationsWaiting(); }

  // Customer links created by AddRoute so far, and creates that failed.
  // Any thread (the scrape's).
  uint64_t LinksCreated() const { return linksCreated_.load(std::memory_order_relaxed); }
  uint64_t LinksFailed() const { return linksFailed_.load(std::memory_order_relaxed); }

 private:
  // The route with its customer link found, or made, and brought up.
  Result<int> AddRouteFullPath(const netlink::RouteRequest& request);

  const std::unique_ptr<netlink::Client> client_;     // never null
  const std::unique_ptr<netlink::LinkCache> links_;   // never null
  const uint16_t outerVlanProtocol_;
  std::atomic<uint64_t> linksCreated_{0}, linksFailed_{0};
  // AddRoutesInto's and LinkStackView's storage, kept from call to call:
  // the routes through cached links waiting to go, where each stands in
  // the requests, their batch's results, and the names of a walk.
  std::vector<netlink::KnownLinkRoute> known_;
  std::vector<size_t> knownAt_;
  std::vector<Result<int>> replaced_;
  netlink::RouteBatch routeBatch_;
  std::vector<std::string> stackNames_;
  // The link index whose walk stackNames_ holds, and the cache's version
  // then: every reply of a server comes in on the same link, and its walk
  // is taken again only when a link has changed.
  int stackIndex_ = 0;
  uint64_t stackVersion_ = 0;
};

}  // namespace tallowgate::relay
