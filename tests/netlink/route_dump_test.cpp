// The route dump request on bytes, the reading of the kernel's answers, and
// DumpRoutes over a scripted client.
#include "netlink/route_dump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>

#include "netlink/client.h"

namespace tallowgate::netlink {
namespace {

IPAddr Addr(const char* text) { return *IPAddr::Parse(text); }

// An RTM_NEWROUTE as the kernel sends it in a dump, laid out field by field.
struct Answer {
  uint8_t family = AF_INET;
  uint8_t dstLen = 32;
  uint8_t table = RT_TABLE_MAIN;
  uint8_t protocol = 200;
  uint8_t type = RTN_UNICAST;
  uint16_t flags = NLM_F_MULTI;
  const char* dst = "192.0.2.10";  // nullptr: no RTA_DST
  const char* gateway = nullptr;
  // RTA_TABLE holds the full 32-bit table id; nullopt leaves it out, so only the header's 8-bit
  // table remains.
  std::optional<uint32_t> tableAttr = RT_TABLE_MAIN;
  // Zero leaves RTA_OIF out.
  int oif = 7;

  // The header's place is reserved first and filled once the size is known. Attributes go in the
  // order TABLE, DST, GATEWAY, OIF.
  Message Bytes() const {
    Message out(sizeof(nlmsghdr), 0);
    rtmsg rtm{};
    rtm.rtm_family = family;
    rtm.rtm_dst_len = dstLen;
    rtm.rtm_table = table;
    rtm.rtm_protocol = protocol;
    rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    rtm.rtm_type = type;
    Raw(out, &rtm, sizeof rtm);
    if (tableAttr) Attr(out, RTA_TABLE, &*tableAttr, 4);
    if (dst) AddrAttr(out, RTA_DST, dst);
    if (gateway) AddrAttr(out, RTA_GATEWAY, gateway);
    if (oif) Attr(out, RTA_OIF, &oif, 4);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(out.size());
    h.nlmsg_type = RTM_NEWROUTE;
    h.nlmsg_flags = flags;
    std::memcpy(out.data(), &h, sizeof h);
    return out;
  }

 private:
  static void Raw(Message& out, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + len);
    out.resize(NLMSG_ALIGN(out.size()), 0);
  }
  static void Attr(Message& out, uint16_t type, const void* data, size_t len) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    Raw(out, &a, sizeof a);
    // Drops any padding Raw put after the rtattr header so the payload follows it directly; with a
    // 4-byte header nothing is removed.
    out.resize(out.size() - (NLMSG_ALIGN(sizeof a) - sizeof a));
    Raw(out, data, len);
  }
  // The answer's own family picks both the parse and the length, so the gateway must be of the
  // same family as the destination.
  void AddrAttr(Message& out, uint16_t type, const char* text) const {
    uint8_t buf[16];
    EXPECT_EQ(inet_pton(family, text, buf), 1) << text;
    Attr(out, type, buf, family == AF_INET ? 4 : 16);
  }
};

// The expected request is the header plus an rtmsg that is zero except for its family:
// NLMSG_LENGTH(12) is 28 bytes, with no attributes and no acknowledgement.
TEST(RouteDumpTest, RequestBytes) {
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    Message want(NLMSG_LENGTH(sizeof(rtmsg)), 0);
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    h.nlmsg_type = RTM_GETROUTE;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h.nlmsg_seq = 0x01020304;
    std::memcpy(want.data(), &h, sizeof h);
    rtmsg rtm{};
    rtm.rtm_family = family;
    std::memcpy(want.data() + NLMSG_HDRLEN, &rtm, sizeof rtm);
    EXPECT_EQ(DumpRoutesRequest(0x01020304, family), want) << int(family);
  }
}

// A message yields a route only if it is of the requested protocol, a unicast route in the main
// table, and has a prefix length that fits its family; anything else is nullopt.
TEST(RouteDumpTest, OnlyMainTableUnicastRoutesOfTheProtocol) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<KernelRoute> want;
  };
  // KernelRoute is given as prefix, prefix length, output index, protocol, gateway.
  const KernelRoute host{Addr("192.0.2.10"), 32, 7, 200, std::nullopt};
  const Case cases[] = {
      {"host route", {}, host},
      {"without RTA_TABLE", {.tableAttr = std::nullopt}, host},
      {"delegated prefix via the client",
       {.family = AF_INET6, .dstLen = 56, .dst = "2001:db8:100::", .gateway = "2001:db8::5"},
       KernelRoute{Addr("2001:db8:100::"), 56, 7, 200, Addr("2001:db8::5")}},
      {"default route", {.dstLen = 0, .dst = nullptr, .oif = 0}, KernelRoute{Addr("0.0.0.0"), 0, 0, 200, {}}},
      {"another protocol", {.protocol = RTPROT_STATIC}, std::nullopt},
      {"boot protocol", {.protocol = RTPROT_BOOT}, std::nullopt},
      {"local table", {.table = RT_TABLE_LOCAL, .tableAttr = RT_TABLE_LOCAL}, std::nullopt},
      // A table id above 255 reads as RT_TABLE_COMPAT in the header.
      {"table 1000", {.table = RT_TABLE_COMPAT, .tableAttr = 1000}, std::nullopt},
      {"blackhole", {.type = RTN_BLACKHOLE}, std::nullopt},
      {"local address", {.type = RTN_LOCAL}, std::nullopt},
      {"prefix length beyond the family", {.dstLen = 33}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRouteMessage(c.answer.Bytes(), 200), c.want) << c.name;

  // Damage and other messages read as no route.
  Message shortMessage = Answer{}.Bytes();
  // 20 bytes cut into the rtmsg (16 + 12 = 28), while nlmsg_len still claims the full length.
  shortMessage.resize(20);
  EXPECT_EQ(ParseRouteMessage(shortMessage, 200), std::nullopt);
  Message longer = Answer{}.Bytes();
  // nlmsg_len claims 4 bytes more than the buffer holds.
  const uint32_t tooLong = static_cast<uint32_t>(longer.size() + 4);
  std::memcpy(longer.data(), &tooLong, 4);
  EXPECT_EQ(ParseRouteMessage(longer, 200), std::nullopt);
  Message link = Answer{}.Bytes();
  // A well-formed message of another type.
  reinterpret_cast<nlmsghdr*>(link.data())->nlmsg_type = RTM_NEWLINK;
  EXPECT_EQ(ParseRouteMessage(link, 200), std::nullopt);
}

// Answers each request with the next scripted answer, keeping the families
// asked for.
class ScriptedClient : public Client {
 public:
  uint32_t NextSeq() override { return seq_++; }
  // Reads the family from the request's rtmsg, so requests are assumed to be route dumps. It
  // records the family before answering, so a failed exchange still shows which family was asked.
  // An empty script answers EIO.
  Result<std::vector<Message>> Exchange(std::span<const uint8_t> request) override {
    const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(request.data())));
    families.push_back(rtm->rtm_family);
    if (answers.empty()) return Fail(Error::FromErrno(EIO));
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
  // One entry per Exchange, taken in order, each either messages or an error.
  std::deque<Result<std::vector<Message>>> answers;
  std::vector<int> families;

 private:
  uint32_t seq_ = 1;
};

// IPv4 is dumped before IPv6. One message with NLM_F_DUMP_INTR discards that family's answer and
// asks again, hence the families v4, v6, v6. The route of another protocol is filtered out.
TEST(RouteDumpTest, BothFamiliesAndAnInterruptedDumpTakenAgain) {
  ScriptedClient client;
  const Answer v4{};
  const Answer other{.protocol = RTPROT_KERNEL, .dst = "192.0.2.0", .oif = 2};
  const Answer v6{.family = AF_INET6, .dstLen = 128, .dst = "2001:db8::10"};
  Answer interrupted = v6;
  interrupted.flags |= NLM_F_DUMP_INTR;
  client.answers.push_back(std::vector<Message>{v4.Bytes(), other.Bytes()});
  client.answers.push_back(std::vector<Message>{v6.Bytes(), interrupted.Bytes()});
  client.answers.push_back(std::vector<Message>{v6.Bytes()});
  auto routes = DumpRoutes(client, 200);
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_EQ(*routes, (std::vector<KernelRoute>{{Addr("192.0.2.10"), 32, 7, 200, {}},
                                               {Addr("2001:db8::10"), 128, 7, 200, {}}}));
  EXPECT_EQ(client.families, (std::vector<int>{AF_INET, AF_INET6, AF_INET6}));

  ScriptedClient failing;
  // The empty answer lets IPv4 succeed with no routes; the IPv6 exchange then finds the script
  // empty and gets EIO, which is prefixed with the family.
  failing.answers.push_back(std::vector<Message>{});
  auto failed = DumpRoutes(failing, 200);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "dumping IPv6 routes: Input/output error");

  ScriptedClient busy;
  // Every answer is interrupted. Gaving up with this message, rather than the EIO an eleventh
  // exchange would get, shows DumpRoutes stops within ten attempts.
  for (int i = 0; i < 10; ++i) busy.answers.push_back(std::vector<Message>{interrupted.Bytes()});
  auto gaveUp = DumpRoutes(busy, 200);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().Message(), "dumping IPv4 routes: interrupted by changes every time");
}

// Which notifications may change the way to a server at 2001:db8:ff::1:
// only IPv6 routes whose destination holds it, any other message, and
// damage; a datagram of several messages as soon as one of them does.
TEST(RouteDumpTest, ChangesWayToOnlyRoutesHoldingAnAddressAndEverythingElse) {
  const std::vector<IPAddr> servers = {Addr("2001:db8:ee::5"), Addr("2001:db8:ff::1")};
  // Builds an IPv6 route message through the defaults: main table, protocol 200.
  const auto route = [](uint8_t dstLen, const char* dst) {
    return Answer{.family = AF_INET6, .dstLen = dstLen, .dst = dst}.Bytes();
  };
  // A bare RTM_NEWLINK with a zeroed ifinfomsg.
  Message link(NLMSG_LENGTH(sizeof(ifinfomsg)), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(link.size());
  h.nlmsg_type = RTM_NEWLINK;
  std::memcpy(link.data(), &h, sizeof h);
  // Concatenates messages into one datagram, as the kernel may batch them.
  const auto join = [](std::initializer_list<Message> messages) {
    Message out;
    for (const Message& m : messages) out.insert(out.end(), m.begin(), m.end());
    return out;
  };
  // Dropping the last 4 bytes leaves nlmsg_len past the end, so the datagram is damaged and counts
  // as a change.
  Message cut = route(48, "2001:db8:ff::");
  cut.resize(cut.size() - 4);
  // /127 of 2001:db8:ff:: covers ::0 and ::1 and so holds the server; /127 of ::2 covers only ::2
  // and ::3. An empty datagram changes nothing.
  const struct {
    const char* name;
    Message datagram;
    bool changes;
  } cases[] = {
      {"a route towards the server", route(48, "2001:db8:ff::"), true},
      {"a host route to the server", route(128, "2001:db8:ff::1"), true},
      {"a customer route", route(56, "2001:db8:1100::"), false},
      {"a prefix that ends within a byte, holding it", route(127, "2001:db8:ff::"), true},
      {"a prefix that ends within a byte, not holding it", route(127, "2001:db8:ff::2"), false},
      {"the default route", Answer{.family = AF_INET6, .dstLen = 0, .dst = nullptr}.Bytes(), true},
      {"an IPv4 route", Answer{}.Bytes(), true},
      {"a link", link, true},
      {"customer routes, then one towards a server", join({route(56, "2001:db8:1100::"), route(64, "2001:db8:ee::")}), true},
      {"customer routes only", join({route(56, "2001:db8:1100::"), route(56, "2001:db8:1200::")}), false},
      {"a cut message", cut, true},
      {"nothing", Message{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangesWayTo(c.datagram, servers), c.changes) << c.name;
}

// The same for IPv4 servers at 192.0.2.10 and 198.51.100.7: IPv4 routes
// count by their destination, routes of the other family as a change.
TEST(RouteDumpTest, ChangesWayToIPv4ServersByTheRoutesHoldingThem) {
  const std::vector<IPAddr> servers = {Addr("192.0.2.10"), Addr("198.51.100.7")};
  const auto route = [](uint8_t dstLen, const char* dst) { return Answer{.dstLen = dstLen, .dst = dst}.Bytes(); };
  const struct {
    const char* name;
    Message datagram;
    bool changes;
  } cases[] = {
      {"a host route to the server", route(32, "192.0.2.10"), true},
      {"the server's subnet", route(24, "192.0.2.0"), true},
      {"a customer route", route(32, "100.64.1.2"), false},
      {"a prefix that ends within a byte, holding it", route(13, "198.48.0.0"), true},
      {"a prefix that ends within a byte, not holding it", route(15, "198.48.0.0"), false},
      {"the default route", Answer{.dstLen = 0, .dst = nullptr}.Bytes(), true},
      {"an IPv6 route", Answer{.family = AF_INET6, .dstLen = 56, .dst = "2001:db8:1100::"}.Bytes(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangesWayTo(c.datagram, servers), c.changes) << c.name;
}

}  // namespace
}  // namespace tallowgate::netlink
