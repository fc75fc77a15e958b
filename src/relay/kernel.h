// The kernel operations the reply paths need: customer links and routes.
// Behind an interface so the paths run against a fake in unit tests and
// against rtnetlink in the daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "netlink/client.h"
#include "netlink/link_cache.h"
#include "netlink/mtu.h"

namespace tallowgate::relay {

class KernelRoutes {
 public:
  virtual ~KernelRoutes() = default;
  // Ensures the customer link custs.O[.I] on parent and routes address
  // through it, replacing any route to the same destination.
  virtual Status AddRoute(const IPAddr& address, int prefixLen, const IPAddr& gateway,
                          const IPAddr& preferredSource, uint16_t outer, uint16_t inner,
                          std::string_view parent, const netlink::MTUConfig& mtu) = 0;
  // The bottom-most link under the named one.
  virtual Result<std::string> GetRootParentInterface(std::string_view name) = 0;
  // The names of the link with this index and of every link under it, top
  // first (custs.100.200, custs.100, eth1). Empty when no link has it.
  virtual Result<std::vector<std::string>> LinkStack(int index) = 0;
  // For the link called name: nullopt when there is none, else the name of
  // the link it sits on ("" when it has no parent).
  virtual Result<std::optional<std::string>> ParentOf(std::string_view name) = 0;
  // For the event loop: a descriptor that polls readable when the kernel's
  // links have changed, or -1 (this default) when lookups need no telling.
  // From the first call on, LinkNotificationsReadable must be called when
  // it polls readable (the changes are read at once), and
  // LinkNotificationsWaiting once per round of work done without waiting
  // (the next lookup reads them).
  virtual int LinkNotificationFd() { return -1; }
  virtual void LinkNotificationsReadable() {}
  virtual void LinkNotificationsWaiting() {}
};

// The real thing: rtnetlink through a client of its own. A DHCPACK for a
// customer whose link exists costs one request, the route replace: links
// (the customer's, the stack under a reply's ingress link) come from a
// LinkCache kept current by link notifications, not from lookups per
// reply. A link the cache does not know, or knows as down, or that went
// away before the route reached the kernel, takes the full path: lookup,
// creation when missing, bringing up, route.
class NetlinkKernel : public KernelRoutes {
 public:
  // Opens a NETLINK_ROUTE socket and the link cache in the calling
  // thread's network namespace; fails with the system's reason when the
  // socket cannot be opened or bound, or as the cache does.
  static Result<std::unique_ptr<NetlinkKernel>> Open();
  // Talks to the kernel through client and looks links up in links; keeps
  // both (neither may be null).
  NetlinkKernel(std::unique_ptr<netlink::Client> client, std::unique_ptr<netlink::LinkCache> links);

  Status AddRoute(const IPAddr& address, int prefixLen, const IPAddr& gateway,
                  const IPAddr& preferredSource, uint16_t outer, uint16_t inner,
                  std::string_view parent, const netlink::MTUConfig& mtu) override;
  Result<std::string> GetRootParentInterface(std::string_view name) override;
  Result<std::vector<std::string>> LinkStack(int index) override;
  Result<std::optional<std::string>> ParentOf(std::string_view name) override;
  int LinkNotificationFd() override { return links_->NotificationFd(); }
  void LinkNotificationsReadable() override { links_->ReadNotifications(); }
  void LinkNotificationsWaiting() override { links_->NotificationsWaiting(); }

  // Customer links created by AddRoute so far, and creates that failed.
  // Any thread (the scrape's).
  uint64_t LinksCreated() const { return linksCreated_.load(std::memory_order_relaxed); }
  uint64_t LinksFailed() const { return linksFailed_.load(std::memory_order_relaxed); }

 private:
  const std::unique_ptr<netlink::Client> client_;     // never null
  const std::unique_ptr<netlink::LinkCache> links_;   // never null
  std::atomic<uint64_t> linksCreated_{0}, linksFailed_{0};
};

}  // namespace tallowgate::relay
