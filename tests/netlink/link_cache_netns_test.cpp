// The link cache against the real kernel: links changed behind its back by
// someone else (here `ip`) are seen by the next lookup.
#include "netlink/link_cache.h"

#include <net/if.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "support/netns.h"

namespace tallowgate::netlink {
namespace {

using tallowgate::testing::Netns;
using tallowgate::testing::Sh;

int IndexOf(const char* name) { return static_cast<int>(if_nametoindex(name)); }

std::optional<Link> Named(LinkCache& cache, const char* name) {
  auto link = cache.ByName(name);
  EXPECT_TRUE(link) << link.error().Message();
  return link ? *link : std::nullopt;
}

TEST(LinkCache, FollowsLinksDeletedRecreatedAndRenamedBehindItsBack) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_EQ(Sh("ip link add custs.100 type veth peer name peer100 && ip link set custs.100 up"), 0);
  auto opened = LinkCache::Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  LinkCache& cache = **opened;

  // Loaded at start: name, index, state and parent (a veth's peer in the
  // same namespace is its IFLA_LINK).
  auto link = Named(cache, "custs.100");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Index, IndexOf("custs.100"));
  EXPECT_TRUE(link->Up);
  EXPECT_EQ(link->ParentIndex, IndexOf("peer100"));
  EXPECT_EQ(Named(cache, "peer100")->Up, false);
  EXPECT_FALSE(Named(cache, "custs.200"));

  struct Step {
    const char* change;  // done behind the cache's back
    const char* name;    // then looked up
    bool exists;
  } steps[] = {
      {"ip link del custs.100", "custs.100", false},
      {"ip link add custs.100 type veth peer name peer100", "custs.100", true},  // a new index
      {"ip link set custs.100 name custs.200", "custs.100", false},
      {"true", "custs.200", true},
      {"ip link set custs.200 up", "custs.200", true},
  };
  for (const Step& step : steps) {
    auto before = cache.Version();
    ASSERT_TRUE(before);
    ASSERT_EQ(Sh(step.change), 0) << step.change;
    auto found = Named(cache, step.name);
    auto after = cache.Version();
    ASSERT_TRUE(after);
    // What a caller kept is stale exactly when something changed.
    EXPECT_EQ(*after != *before, std::string(step.change) != "true") << step.change;
    ASSERT_EQ(found.has_value(), step.exists) << step.change << ", then " << step.name;
    if (found) {
      EXPECT_EQ(found->Index, IndexOf(step.name)) << step.change;
      EXPECT_EQ(found->Up, Sh(std::string("ip link show up dev ") + step.name + " | grep -q .") == 0) << step.change;
    }
  }
  auto byIndex = cache.ByIndex(IndexOf("custs.200"));
  ASSERT_TRUE(byIndex && *byIndex);
  EXPECT_EQ((*byIndex)->Name, "custs.200");
  EXPECT_EQ(cache.Loads(), 1u);  // every change came as a notification
}

// An owner that polls the notification socket itself (the event loop) is
// woken by a change, and the lookups after its word see the change.
TEST(LinkCache, AnOwnerThatPollsIsWokenByChangesAndTellsTheCacheToRead) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_EQ(Sh("ip link add custs.100 type veth peer name peer100"), 0);
  auto opened = LinkCache::Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  LinkCache& cache = **opened;
  const int fd = cache.NotificationFd();
  ASSERT_GE(fd, 0);
  auto readable = [&] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && (p.revents & POLLIN) != 0;
  };

  ASSERT_EQ(Sh("ip link del custs.100"), 0);
  ASSERT_TRUE(readable());
  cache.ReadNotifications();  // poll said so
  EXPECT_FALSE(Named(cache, "custs.100"));
  pollfd drained{fd, POLLIN, 0};
  EXPECT_EQ(poll(&drained, 1, 0), 0);  // nothing left to wake the owner for

  ASSERT_EQ(Sh("ip link add custs.100 type veth peer name peer100"), 0);
  ASSERT_TRUE(readable());
  cache.NotificationsWaiting();  // a round without a wait: the lookup reads
  auto link = Named(cache, "custs.100");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Index, IndexOf("custs.100"));
  EXPECT_EQ(cache.Loads(), 1u);
}

// Top gives what Stack's walk starts with, without the copy: the link and
// the one under it, or none under it where the walk ends at the link.
TEST(LinkCache, TheTopOfAWalkIsItsFirstTwoLinks) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_EQ(Sh("ip link add custs.100 type veth peer name peer100 && "
               "ip link add custs.100.200 link custs.100 type macvlan && ip link add br0 type bridge"),
            0);
  auto opened = LinkCache::Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  LinkCache& cache = **opened;
  struct Case {
    const char* name;
    const char* under;  // nullptr: the walk ends at the link
  } cases[] = {
      {"custs.100.200", "custs.100"},
      {"custs.100", "peer100"},  // a veth pair names each other: the walk ends there
      {"br0", nullptr},
  };
  for (const Case& c : cases) {
    auto top = cache.Top(c.name);
    ASSERT_TRUE(top && *top) << c.name;
    EXPECT_EQ((*top)->Top.Name, c.name);
    EXPECT_EQ((*top)->Top.Index, IndexOf(c.name));
    EXPECT_EQ((*top)->Under != nullptr ? (*top)->Under->Name : "", c.under ? c.under : "") << c.name;
    auto stack = cache.Stack(c.name);
    ASSERT_TRUE(stack) << c.name;
    EXPECT_EQ(stack->size() > 1 ? (*stack)[1].Name : "", c.under ? c.under : "") << c.name;
  }
  auto absent = cache.Top("custs.101");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

}  // namespace
}  // namespace tallowgate::netlink
