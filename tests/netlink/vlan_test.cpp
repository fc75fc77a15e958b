// Customer links and routes against an in-memory kernel: which requests go
// out, in which order, and how failures read.
#include "netlink/vlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/customer_link.h"

#include "netlink/fake_client.h"
#include "netlink/link.h"
#include "netlink/route.h"

namespace tallowgate::netlink {
namespace {

using testing::FakeKernel;

class CustomerLinks : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  // In a fresh kernel eth1 is the first link and gets index 1; the "inner link refused" case below
  // passes 1 as a parent index, relying on this.
  int eth1 = kernel->Add("eth1");
  // The first value is the outer link's MTU and the second the inner's: custs.100 gets 1496 even
  // when it is the only link made, and custs.100.200 gets 1492.
  MTUConfig mtu{1496, 1492};
};

// An inner tag of 0 means single-tagged, so the name has no second part; 4095 is the largest value
// a 12-bit VLAN id can hold.
TEST(CustomerLinkNameTest, SingleAndDoubleTagged) {
  EXPECT_EQ(CustomerLinkName(100, 0), "custs.100");
  EXPECT_EQ(CustomerLinkName(100, 200), "custs.100.200");
  EXPECT_EQ(CustomerLinkName(4095, 4095), "custs.4095.4095");
}

TEST_F(CustomerLinks, SingleTaggedCreatesOnlyTheOuterLink) {
  auto index = EnsureCustomerVlan(*kernel, "eth1", 100, 0, mtu);
  ASSERT_TRUE(index) << index.error().Message();
  const auto* made = kernel->Find("custs.100");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(*index, made->index);
  EXPECT_EQ(made->parent, eth1);
  EXPECT_EQ(made->vlanId, 100);
  EXPECT_EQ(made->mtu, 1496u);
  EXPECT_TRUE(made->up);
  // Two links means eth1 and custs.100, so no inner link was made.
  EXPECT_EQ(kernel->links.size(), 2u);
  // Without an explicit protocol, no request names one and the kernel's 802.1Q default applies.
  for (const auto& r : kernel->requests) EXPECT_FALSE(r.vlanProtocol);
}

// Where the access network carries 802.1ad service tags, custs.O is an
// 802.1ad link and custs.O.I on it an 802.1Q one (the kernel's default, so
// not named); an outer link that exists is not created again.
TEST_F(CustomerLinks, OuterLinkOfAnotherProtocolIsAskedFor) {
  ASSERT_TRUE(EnsureCustomerVlan(*kernel, "eth1", 100, 200, mtu, kEtherTypeDot1AD));
  // AddRoute takes the protocol through to link creation: with inner 0 it makes the single-tagged
  // custs.101, also as 802.1ad.
  ASSERT_TRUE(AddRoute(*kernel, *IPAddr::Parse("192.0.2.10"), 32, {}, {}, 101, 0, "eth1", mtu, kEtherTypeDot1AD));
  std::vector<std::pair<std::string, std::optional<uint16_t>>> creates;
  for (const auto& r : kernel->requests)
    if (r.IsCreate()) creates.emplace_back(r.name, r.vlanProtocol);
  EXPECT_EQ(creates, (std::vector<std::pair<std::string, std::optional<uint16_t>>>{
                         {"custs.100", 0x88A8}, {"custs.100.200", std::nullopt}, {"custs.101", 0x88A8}}));

  // Clearing the record leaves custs.100 in place, so the single create that follows can only be
  // custs.100.201.
  kernel->requests.clear();
  ASSERT_TRUE(EnsureCustomerVlan(*kernel, "eth1", 100, 201, mtu, kEtherTypeDot1AD));
  ASSERT_EQ(testing::Count(kernel->requests, &testing::Request::IsCreate), 1);
}

TEST_F(CustomerLinks, DoubleTaggedStacksOnAnExistingOuterLink) {
  int outer = kernel->Add("custs.100", eth1);
  auto index = EnsureCustomerVlan(*kernel, "eth1", 100, 200, mtu);
  ASSERT_TRUE(index) << index.error().Message();
  // The one create is the inner link; the existing outer link is used as its parent.
  EXPECT_EQ(testing::Count(kernel->requests, &testing::Request::IsCreate), 1);
  const auto* inner = kernel->Find("custs.100.200");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(*index, inner->index);
  EXPECT_EQ(inner->parent, outer);
  EXPECT_EQ(inner->vlanId, 200);
  EXPECT_EQ(inner->mtu, 1492u);
}

TEST_F(CustomerLinks, ExistingCustomerLinkIsUsedWithoutLookingAtTheParent) {
  // The existing link's parent index 999 names no link, and the parent name given below does not
  // exist either.
  int existing = kernel->Add("custs.100.200", 999);
  auto index = EnsureCustomerVlan(*kernel, "no-such-parent", 100, 200, mtu);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, existing);
  // EnsureCustomerVlan first looks up the customer link's full name and stops when it is found up,
  // so neither parent is ever resolved.
  ASSERT_EQ(kernel->requests.size(), 1u);  // the one lookup
}

// A reused link that is down is brought up (its outer link first), and a
// link the kernel will not bring up carries no route.
TEST_F(CustomerLinks, ReusedLinkThatIsDownIsBroughtUp) {
  struct Case {
    const char* what;
    bool outerUp, innerUp;
    uint16_t inner;
    std::vector<std::string> ups;  // links brought up, in order
  } cases[] = {
      {"inner link down", true, false, 200, {"custs.100.200"}},
      {"both links down", false, false, 200, {"custs.100", "custs.100.200"}},
      {"inner link up: nothing else is looked at", false, true, 200, {}},
      {"single-tagged link down", false, false, 0, {"custs.100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = std::make_shared<FakeKernel>();
    int outer = k->Add("custs.100", k->Add("eth1"), c.outerUp);
    int inner = k->Add("custs.100.200", outer, c.innerUp);
    auto index = EnsureCustomerVlan(*k, "eth1", 100, c.inner, mtu);
    ASSERT_TRUE(index) << index.error().Message();
    // A single-tagged case (inner 0) returns the outer link, because custs.100 is then the
    // customer link.
    EXPECT_EQ(*index, c.inner ? inner : outer);
    EXPECT_TRUE(k->Find(CustomerLinkName(100, c.inner))->up);
    std::vector<std::string> ups;
    for (const auto& r : k->requests)
      if (r.IsUp()) ups.push_back(k->links[r.index - 1].name);
    EXPECT_EQ(ups, c.ups);
    EXPECT_EQ(testing::Count(k->requests, &testing::Request::IsCreate), 0);
    // An inner link found already up needs only the lookup, whatever state its outer link is in.
    if (c.innerUp) {
      EXPECT_EQ(k->requests.size(), 1u);
    }
  }

  // Runs on the fixture's kernel, separate from the per-case kernels above.
  int outer = kernel->Add("custs.100", eth1, false);
  kernel->Add("custs.100.200", outer, false);
  kernel->upErrno = ENETDOWN;
  auto r = AddRoute(*kernel, *IPAddr::Parse("192.0.2.10"), 32, {}, {}, 100, 200, "eth1", mtu);
  ASSERT_FALSE(r);
  // The error names custs.100 rather than custs.100.200 because the outer link is brought up
  // first.
  EXPECT_EQ(r.error().Message(), "failed to bring up custs.100: Network is down");
  EXPECT_EQ(testing::Count(kernel->requests, &testing::Request::IsRoute), 0);
}

TEST_F(CustomerLinks, ZeroMTULeavesTheKernelDefault) {
  // Both 0 and a negative value such as -5 leave the MTU unset, so the links keep the kernel's
  // default.
  ASSERT_TRUE(EnsureCustomerVlan(*kernel, "eth1", 7, 8, MTUConfig{0, -5}));
  EXPECT_FALSE(kernel->Find("custs.7")->mtu);
  EXPECT_FALSE(kernel->Find("custs.7.8")->mtu);
}

TEST_F(CustomerLinks, FailuresAndTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(FakeKernel&)> arrange;
    uint16_t inner;
    const char* parent;
    const char* error;
  } cases[] = {
      {"missing parent", [](FakeKernel&) {}, 200, "eth9", "interface \"eth9\" not found: No such device"},
      // The VLAN id is taken on the parent by a link of another name.
      {"EEXIST with no link of the name", [](FakeKernel& k) { k.createErrno = EEXIST; }, 0, "eth1",
       "failed to create outer VLAN custs.100: VLAN interface custs.100 disappeared after EEXIST"},
      {"create refused", [](FakeKernel& k) { k.createErrno = EOPNOTSUPP; }, 200, "eth1",
       "failed to create outer VLAN custs.100: failed to create VLAN interface custs.100: Operation not supported"},
      {"bring-up refused", [](FakeKernel& k) { k.upErrno = EPERM; }, 0, "eth1",
       "failed to create outer VLAN custs.100: failed to bring up custs.100: Operation not permitted"},
      {"inner link refused", [](FakeKernel& k) { k.Add("custs.100", 1); k.createErrno = ENOSPC; }, 200, "eth1",
       "failed to create inner VLAN custs.100.200: failed to create VLAN interface custs.100.200: "
       "No space left on device"},
      {"lookup refused", [](FakeKernel& k) { k.lookupErrno = EPERM; }, 200, "eth1",
       "failed to get link \"custs.100.200\": Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = std::make_shared<FakeKernel>();
    k->Add("eth1");
    c.arrange(*k);
    auto index = EnsureCustomerVlan(*k, c.parent, 100, c.inner, mtu);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().Message(), c.error);
  }
  // A link left down by a failed bring-up stays; nothing is undone.
  auto k = std::make_shared<FakeKernel>();
  k->Add("eth1");
  k->upErrno = EPERM;
  ASSERT_FALSE(EnsureCustomerVlan(*k, "eth1", 100, 200, mtu));
  ASSERT_NE(k->Find("custs.100"), nullptr);
  EXPECT_FALSE(k->Find("custs.100")->up);
}

// The tally the metrics read: links made, creates refused; a link that was
// there, or that appeared between lookup and create (EEXIST), is neither.
TEST_F(CustomerLinks, TallyCountsCreatedAndRefusedLinks) {
  LinkTally made;
  ASSERT_TRUE(EnsureCustomerVlan(*kernel, "eth1", 100, 200, mtu, kEtherTypeDot1Q, &made));
  // A new double-tagged customer counts both the outer and the inner link it made.
  EXPECT_EQ(made.Created, 2);
  EXPECT_EQ(made.Failed, 0);
  ASSERT_TRUE(EnsureCustomerVlan(*kernel, "eth1", 100, 201, mtu, kEtherTypeDot1Q, &made));  // custs.100 is reused
  EXPECT_EQ(made.Created, 3);

  LinkTally refused;
  // custs.100 exists by now, so the refused create is custs.100.202 alone and Failed counts 1.
  kernel->createErrno = ENOSPC;
  ASSERT_FALSE(EnsureCustomerVlan(*kernel, "eth1", 100, 202, mtu, kEtherTypeDot1Q, &refused));
  EXPECT_EQ(refused.Created, 0);
  EXPECT_EQ(refused.Failed, 1);

  LinkTally raced;
  kernel->createErrno = EEXIST;
  (void)EnsureCustomerVlan(*kernel, "eth1", 101, 0, mtu, kEtherTypeDot1Q, &raced);
  // The sum catches a stray increment on either counter.
  EXPECT_EQ(raced.Created + raced.Failed, 0);
}

TEST_F(CustomerLinks, LookupTexts) {
  // LinkByName treats absence as success with an empty result; LinkByNameOrError turns it into an
  // error.
  auto absent = LinkByName(*kernel, "eth9");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto missing = LinkByNameOrError(*kernel, "eth\n9");
  ASSERT_FALSE(missing);
  // Control characters in the name are escaped in the message, so a newline reads as \n.
  EXPECT_EQ(missing.error().Message(), "interface \"eth\\n9\" not found: No such device");
}

TEST_F(CustomerLinks, RootParentWalk) {
  int outer = kernel->Add("custs.100", eth1);
  kernel->Add("custs.100.200", outer);
  // Index 77 names no link, so the walk stops with an error on orphan's parent.
  kernel->Add("orphan", 77);
  // Indexes so far run eth1=1, custs.100=2, custs.100.200=3, orphan=4, so ring-a gets 5 and
  // ring-b, added next, gets 6: ring-a's parent.
  int a = kernel->Add("ring-a", 6);  // ring-a -> ring-b -> ring-a
  kernel->Add("ring-b", a);
  struct Case {
    const char* name;
    const char* root;  // or the error
    bool ok;
  } cases[] = {
      {"custs.100.200", "eth1", true},
      {"eth1", "eth1", true},
      {"orphan", "parent index 77 not found for \"orphan\": No such device", false},
      {"ring-a", "interface \"ring-a\": parent chain loops back to \"ring-a\"", false},
      {"eth9", "interface \"eth9\" not found: No such device", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = GetRootParentInterface(*kernel, c.name);
    ASSERT_EQ(root.has_value(), c.ok);
    // On success the root's name is compared; on failure the error text is compared.
    EXPECT_EQ(c.ok ? *root : root.error().Message(), c.root);
  }
}

TEST_F(CustomerLinks, RouteGoesThroughTheCustomerLink) {
  ASSERT_TRUE(AddRoute(*kernel, *IPAddr::Parse("192.0.2.10"), 32, {}, {}, 100, 200, "eth1", mtu));
  ASSERT_EQ(testing::Count(kernel->requests, &testing::Request::IsRoute), 1);
  // The route request comes last, after any link lookups and creates.
  EXPECT_TRUE(kernel->requests.back().IsRoute());

  kernel->routeErrno = ENETDOWN;
  // The links already exist from the first call. A prefix length of 0 on this IPv4 destination is
  // reported as /32.
  auto refused = AddRoute(*kernel, *IPAddr::Parse("192.0.2.10"), 0, {}, {}, 100, 200, "eth1", mtu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to add route to 192.0.2.10/32 via custs.100.200: Network is down");
}

TEST_F(CustomerLinks, RouteRefusedBeforeAnythingReachesTheKernel) {
  struct Case {
    IPAddr address;
    int prefixLen;
    IPAddr gateway, source;
    const char* error;
  } cases[] = {
      {*IPAddr::Parse("::ffff:192.0.2.0"), 40, {}, {},
       "failed to add route to 192.0.2.0/40 via custs.100: prefix length 40 is out of range for an IPv4 destination"},
      {*IPAddr::Parse("2001:db8::5"), 0, {}, *IPAddr::Parse("192.0.2.1"),
       "failed to add route to 2001:db8::5/0 via custs.100: preferred source 192.0.2.1 is not an IPv6 address"},
      {*IPAddr::Parse("192.0.2.10"), 32, *IPAddr::Parse("fe80::1"), {},
       "failed to add route to 192.0.2.10/32 via custs.100: gateway fe80::1 is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // An empty record afterwards shows the checks run before any lookup; the message can still
    // name custs.100 because the name comes from the tags alone.
    kernel->requests.clear();
    auto r = AddRoute(*kernel, c.address, c.prefixLen, c.gateway, c.source, 100, 0, "eth1", mtu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(kernel->requests.empty());
  }
}

TEST_F(CustomerLinks, MissingParentSendsNoRoute) {
  auto r = AddRoute(*kernel, *IPAddr::Parse("192.0.2.10"), 32, {}, {}, 100, 200, "eth9", mtu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "interface \"eth9\" not found: No such device");
  EXPECT_EQ(testing::Count(kernel->requests, &testing::Request::IsRoute), 0);
  // Resolving the parent fails before any link or route is asked for.
  EXPECT_EQ(testing::Count(kernel->requests, &testing::Request::IsCreate), 0);
}

}  // namespace
}  // namespace tallowgate::netlink
