#include "netlink/link_cache.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "netlink/requests.h"
#include "netlink/rtnl.h"

namespace tallowgate::netlink {
namespace {

// Room for a burst of notifications (each link change is one message of a
// few hundred bytes) while the loop is busy elsewhere.
constexpr int kNotificationBuffer = 4 << 20;
// A dump that a concurrent change interrupted is taken again, this often.
constexpr int kLoadAttempts = 5;

}  // namespace

LinkCache::LinkCache(mnl_socket* socket, uint32_t portid)
    : socket_(socket), portid_(portid), buffer_(MNL_SOCKET_BUFFER_SIZE * 8) {}

LinkCache::~LinkCache() { mnl_socket_close(socket_); }

Result<std::unique_ptr<LinkCache>> LinkCache::Open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!s) return Fail(Error::FromErrno(errno).Wrap("opening link notification socket"));
  // Subscribed before the dump, so that no change falls between the two.
  if (mnl_socket_bind(s, RTMGRP_LINK, MNL_SOCKET_AUTOPID) < 0) {
    Error e = Error::FromErrno(errno).Wrap("opening link notification socket");
    mnl_socket_close(s);
    return Fail(e);
  }
  const int fd = mnl_socket_get_fd(s);
  const int size = kNotificationBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::unique_ptr<LinkCache> cache(new LinkCache(s, mnl_socket_get_portid(s)));
  if (auto loaded = cache->Load(); !loaded) return WrapErr(loaded, "loading links");
  return cache;
}

// Dumps every link. Notifications that arrive meanwhile are applied in the
// order they come, as the dump's parts are: both describe the kernel's
// state in the order it changed.
Status LinkCache::Load() {
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    byIndex_.clear();
    indexOf_.clear();
    const Message request = DumpLinksRequest(++seq_);
    if (mnl_socket_sendto(socket_, request.data(), request.size()) < 0)
      return Fail(Error::FromErrno(errno).Wrap("sending link dump"));

    bool done = false, interrupted = false;
    while (!done) {
      ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Notifications were lost; the dump's parts are made as they are
        // read, so it goes on. It is taken again afterwards.
        if (errno == ENOBUFS) {
          interrupted = true;
          continue;
        }
        return Fail(Error::FromErrno(errno).Wrap("reading link dump"));
      }
      int len = static_cast<int>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(m, len);
           m = mnl_nlmsg_next(m, &len)) {
        const bool mine = m->nlmsg_seq == seq_ && m->nlmsg_pid == portid_;
        if (mine && (m->nlmsg_flags & NLM_F_DUMP_INTR)) interrupted = true;
        if (mine && m->nlmsg_type == NLMSG_DONE) done = true;
        if (mine && m->nlmsg_type == NLMSG_ERROR) {
          const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
          return Fail(Error::FromErrno(-err->error).Wrap("link dump"));
        }
        Apply(m);
      }
    }
    if (!interrupted) {
      ++loads_;
      ++version_;
      return {};
    }
  }
  return Fail("link dump interrupted by changes every time");
}

void LinkCache::Apply(const nlmsghdr* m) {
  if (m->nlmsg_type != RTM_NEWLINK && m->nlmsg_type != RTM_DELLINK) return;
  if (m->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
  // AF_BRIDGE messages speak of a link's bridge port, not of the link: a
  // RTM_DELLINK of that family means the port left its bridge.
  if (ifi->ifi_family != AF_UNSPEC) return;
  ++version_;
  if (auto old = byIndex_.find(ifi->ifi_index); old != byIndex_.end()) {
    // A rename arrives as RTM_NEWLINK of the same index under a new name.
    if (auto named = indexOf_.find(old->second.Name); named != indexOf_.end() && named->second == ifi->ifi_index)
      indexOf_.erase(named);
    byIndex_.erase(old);
  }
  if (m->nlmsg_type == RTM_DELLINK) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(m);
  auto link = ParseLinkMessage(Message(bytes, bytes + m->nlmsg_len));
  if (!link) return;
  indexOf_[link->Name] = link->Index;
  byIndex_[link->Index] = std::move(*link);
}

int LinkCache::NotificationFd() {
  driven_ = true;
  return mnl_socket_get_fd(socket_);
}

Status LinkCache::Refresh() {
  if (driven_ && !unread_) return {};
  for (;;) {
    ssize_t n = recv(mnl_socket_get_fd(socket_), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        unread_ = false;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) return Load();  // notifications were lost: start over
      return Fail(Error::FromErrno(errno).Wrap("reading link notifications"));
    }
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len))
      Apply(m);
  }
}

Result<uint64_t> LinkCache::Version() {
  if (auto fresh = Refresh(); !fresh) return std::unexpected(fresh.error());
  return version_;
}

const Link* LinkCache::Named(std::string_view name) const {
  auto it = indexOf_.find(std::string(name));
  return it == indexOf_.end() ? nullptr : &byIndex_.at(it->second);
}

Result<std::optional<Link>> LinkCache::ByName(std::string_view name) {
  if (auto fresh = Refresh(); !fresh) return std::unexpected(fresh.error());
  const Link* link = Named(name);
  if (link == nullptr) return std::optional<Link>();
  return std::optional<Link>(*link);
}

Result<std::optional<Link>> LinkCache::ByIndex(int index) {
  if (auto fresh = Refresh(); !fresh) return std::unexpected(fresh.error());
  auto it = byIndex_.find(index);
  if (it == byIndex_.end()) return std::optional<Link>();
  return std::optional<Link>(it->second);
}

Result<std::span<const Link>> LinkCache::Stack(std::string_view name) {
  if (auto fresh = Refresh(); !fresh) return std::unexpected(fresh.error());
  return StackFrom(Named(name));
}

Result<std::span<const Link>> LinkCache::Stack(int index) {
  if (auto fresh = Refresh(); !fresh) return std::unexpected(fresh.error());
  auto it = byIndex_.find(index);
  return StackFrom(it == byIndex_.end() ? nullptr : &it->second);
}

Result<std::optional<LinkCache::TopOfStack>> LinkCache::Top(std::string_view name) {
  if (auto fresh = Refresh(); !fresh) return std::unexpected(fresh.error());
  if (auto walked = Walk(Named(name)); !walked) return Fail(walked.error());
  if (walk_.empty()) return std::optional<TopOfStack>();
  return std::optional(TopOfStack{*walk_.front(), walk_.size() > 1 ? walk_[1] : nullptr});
}

Result<std::span<const Link>> LinkCache::StackFrom(const Link* link) {
  if (auto walked = Walk(link); !walked) return Fail(walked.error());
  // Links are copied into storage kept from walk to walk; their names fit
  // a string's own room (IFNAMSIZ), so a walk allocates nothing.
  stack_.clear();
  for (const Link* l : walk_) stack_.push_back(*l);
  return std::span<const Link>(stack_);
}

Status LinkCache::Walk(const Link* link) {
  walk_.clear();
  // Parent indexes can form a ring (the two ends of a veth pair in one
  // namespace name each other); the walk ends there instead of circling.
  const auto listed = [&](int index) { return std::ranges::any_of(walk_, [&](const Link* l) { return l->Index == index; }); };
  while (link != nullptr && !listed(link->Index)) {
    walk_.push_back(link);
    if (link->ParentIndex == 0) break;
    auto parent = byIndex_.find(link->ParentIndex);
    if (parent == byIndex_.end())
      return Fail(Error(ErrLinkNotFound)
                      .Wrap(fmt::format("parent index {} not found for {}", link->ParentIndex, Quote(link->Name))));
    link = &parent->second;
  }
  return {};
}

}  // namespace tallowgate::netlink
