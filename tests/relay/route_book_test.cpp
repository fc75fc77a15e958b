// The book of held routes: one entry per destination, deadlines in order.
#include "relay/route_book.h"

#include <gtest/gtest.h>

namespace tallowgate::relay {
namespace {

using std::chrono::seconds;
const HeldRoute::TimePoint kStart{};

HeldRoute Held(const char* prefix, int len, std::optional<int> endsAfter, int link = 1) {
  HeldRoute route{*IPAddr::Parse(prefix), len, 100, 0, 200, link, std::nullopt};
  if (endsAfter) route.Deadline = kStart + seconds(*endsAfter);
  return route;
}

TEST(RouteBook, DueRoutesComeOutEarliestFirstAndOnlyOnce) {
  RouteBook book;
  book.Put(Held("10.0.0.3", 32, 30));
  book.Put(Held("10.0.0.1", 32, 10));
  book.Put(Held("2001:db8::", 48, 20));
  book.Put(Held("10.0.0.9", 32, std::nullopt));
  EXPECT_EQ(book.Count(true), 3u);
  EXPECT_EQ(book.Count(false), 1u);
  EXPECT_EQ(book.NextDeadline(), kStart + seconds(10));

  auto due = book.TakeDue(kStart + seconds(20));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].Prefix.String(), "10.0.0.1");
  EXPECT_EQ(due[1].Prefix.String(), "2001:db8::");
  EXPECT_TRUE(book.TakeDue(kStart + seconds(20)).empty());
  EXPECT_EQ(book.NextDeadline(), kStart + seconds(30));
  EXPECT_EQ(book.TakeDue(kStart + seconds(1000)).size(), 1u);
  EXPECT_EQ(book.NextDeadline(), std::nullopt);
  EXPECT_EQ(book.Size(), 1u);  // the route without end stays
}

// Keyed as the kernel keys a route: a host route given as /0 or /32, or by
// its IPv4-mapped form, is the same destination, and replacing it replaces
// its deadline too.
TEST(RouteBook, ADestinationHasOneEntryAndOneDeadline) {
  RouteBook book;
  book.Put(Held("10.0.0.1", 32, 10, 1));
  book.Put(Held("::ffff:10.0.0.1", 0, 50, 2));
  EXPECT_EQ(book.Size(), 1u);
  EXPECT_EQ(book.NextDeadline(), kStart + seconds(50));
  book.Put(Held("10.0.0.1", 0, std::nullopt, 3));
  EXPECT_EQ(book.NextDeadline(), std::nullopt);

  auto taken = book.Take(*IPAddr::Parse("10.0.0.1"), 32);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->LinkIndex, 3);
  EXPECT_FALSE(book.Take(*IPAddr::Parse("10.0.0.1"), 32));
  EXPECT_EQ(book.Count(true), 0u);
}

}  // namespace
}  // namespace tallowgate::relay
