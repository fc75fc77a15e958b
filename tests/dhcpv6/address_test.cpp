/*
 * Checks the IA option encoders and decoders and the two address listers. ExtractAddresses reports
 * the leases a reply grants, and ReturnedAddresses lists what a RELEASE or DECLINE gives back.
 * Small builders make IA options with fixed IAIDs (1 for IA_NA, 2 for IA_TA, 3 for IA_PD) and wrap
 * them in a client-server message. Show flattens each resulting AddressDigest list into one
 * comparable string. The expected strings show that addresses get prefix length 0 and no gateway,
 * while delegated prefixes in a reply carry the peer address as their gateway.
 */
#include <gtest/gtest.h>

#include "dhcpv6/address.h"
#include "dhcpv6/bytes.h"

namespace tallowgate::dhcpv6 {
namespace {

using std::chrono::seconds;
using testing::Addr;
using testing::Hex;

// Field order is address, preferred, valid, then options, which differs from IAPrefix below.
IAAddress Address(const char* addr, uint32_t preferred, uint32_t valid) {
  return {Addr(addr), preferred, valid, {}};
}
// IAPrefix puts the lifetimes before the length and the prefix, the same order the IA Prefix
// option has on the wire in LayoutOnTheWire.
IAPrefix Prefix(const char* prefix, uint8_t len, uint32_t preferred, uint32_t valid) {
  return {preferred, valid, len, Addr(prefix), {}};
}
// T1 and T2 are zero and the trailing options are empty, so the encoded fixed part is the 4-byte
// IAID followed by eight zero bytes.
Option NA(std::vector<IAAddress> a) { return EncodeIANA({{0, 0, 0, 1}, 0, 0, std::move(a), {}}); }
Option TA(std::vector<IAAddress> a) { return EncodeIATA({{0, 0, 0, 2}, std::move(a), {}}); }
Option PD(std::vector<IAPrefix> p) { return EncodeIAPD({{0, 0, 0, 3}, 0, 0, std::move(p), {}}); }

// The transaction ID is fixed and only the type varies, so one option list can be read as REPLY,
// ADVERTISE, RELEASE, DECLINE or RENEW.
Message Reply(std::vector<Option> options, uint8_t type = MsgReply) {
  Message m = Message::ClientServer(type, {0, 0, 1});
  for (auto& o : options) m.AppendOption(std::move(o));
  return m;
}

// Each digest becomes "address/len valid N via gateway; ", so an empty list gives the empty string
// and any change of order fails the comparison.
std::string Show(const std::vector<AddressDigest>& list) {
  std::string out;
  for (const auto& d : list)
    out += d.Address.String() + "/" + std::to_string(d.PrefixLen) + " valid " +
           std::to_string(d.ValidLifetime.count()) + " via " + d.Gateway.String() + "; ";
  return out;
}

TEST(IAOptions, LayoutOnTheWire) {
  // IA Address option: code 0x0005 and length 0x0018 = 24 bytes, that is, 16 address bytes plus
  // two 4-byte lifetimes; 3600 is 0x0e10 and 7200 is 0x1c20.
  Option na = NA({Address("2001:db8::10", 3600, 7200)});
  EXPECT_EQ(na.Data, Hex("00000001 00000000 00000000"
                         "0005 0018 20010db8000000000000000000000010 00000e10 00001c20"));
  // IA Prefix option: code 0x001a and length 0x0019 = 25 bytes, with the lifetimes first, then one
  // length byte (40 = 0x28), then the 16-byte prefix.
  Option pd = PD({Prefix("2001:db8:1200::", 40, 1800, 3600)});
  EXPECT_EQ(pd.Data, Hex("00000003 00000000 00000000"
                         "001a 0019 00000708 00000e10 28 20010db8120000000000000000000000"));
  // The decoders fail as a whole rather than return a partial IA: ten bytes cannot hold the
  // 12-byte fixed part, a 4-byte IA Address body is shorter than 24, and a length of 0x30 = 48
  // runs past the buffer.
  EXPECT_FALSE(DecodeIANA(Hex("00000001 00000000 0000")));                     // short fixed part
  EXPECT_FALSE(DecodeIANA(Hex("00000001 00000000 00000000 0005 0004 00000000")));  // short IA Address
  EXPECT_FALSE(DecodeIAPD(Hex("00000003 00000000 00000000 001a 0030")));           // past the end
}

TEST(ExtractAddresses, ReplyGrants) {
  // The peer address becomes the gateway of each delegated prefix; IA_NA and IA_TA addresses
  // report an invalid gateway.
  const IPAddr peer = Addr("fe80::1");
  struct Case {
    const char* name;
    Message msg;
    const char* want;
  } cases[] = {
      {"address and prefix",
       Reply({NA({Address("2001:db8::10", 3600, 7200)}), PD({Prefix("2001:db8:1200::", 40, 1800, 3600)})}),
       "2001:db8::10/0 valid 7200 via invalid IP; 2001:db8:1200::/40 valid 3600 via fe80::1; "},
      {"ADVERTISE grants nothing",
       Reply({NA({Address("2001:db8::10", 3600, 7200)})}, MsgAdvertise), ""},
      {"IA_NA, then IA_TA, then IA_PD whatever the message order",
       Reply({PD({Prefix("2001:db8:1200::", 40, 1, 1)}), TA({Address("2001:db8::30", 1, 1)}),
              NA({Address("2001:db8::10", 1, 1)}), NA({Address("2001:db8::20", 1, 1)})}),
       "2001:db8::10/0 valid 1 via invalid IP; 2001:db8::20/0 valid 1 via invalid IP; "
       "2001:db8::30/0 valid 1 via invalid IP; 2001:db8:1200::/40 valid 1 via fe80::1; "},
      {"valid below preferred is left out, zero lifetimes are reported",
       Reply({NA({Address("2001:db8::10", 7200, 3600), Address("2001:db8::11", 0, 0)}),
              PD({Prefix("2001:db8:1200::", 48, 7200, 3600), Prefix("2001:db8:1300::", 48, 0, 0)})}),
       "2001:db8::11/0 valid 0 via invalid IP; 2001:db8:1300::/48 valid 0 via fe80::1; "},
      {"infinity stays that many seconds",
       Reply({NA({Address("2001:db8::10", 0xffffffff, 0xffffffff)})}),
       "2001:db8::10/0 valid 4294967295 via invalid IP; "},
      {"prefix length 0 and above 128 are left out, 128 and the unmasked prefix pass",
       Reply({PD({Prefix("::", 0, 1, 1), Prefix("2001:db8::", 129, 1, 1), Prefix("2001:db8::", 255, 1, 1),
                  Prefix("2001:db8::1", 128, 1, 1), Prefix("2001:db8:12ff::", 40, 1, 1)})}),
       "2001:db8::1/128 valid 1 via fe80::1; 2001:db8:12ff::/40 valid 1 via fe80::1; "},
      {"a malformed IA gives nothing, the others still count",
       Reply({Option{OptIANA, Hex("00000001 00000000 00000000 0005 0004 00000000")},
              NA({Address("2001:db8::10", 1, 1)})}),
       "2001:db8::10/0 valid 1 via invalid IP; "},
      {"status codes only", Reply({Option{OptIANA, Hex("00000001 00000000 00000000 000d 0002 0002")}}), ""},
      {"relay message: the REPLY inside",
       testing::RelayReply(Reply({NA({Address("2001:db8::10", 1, 2)})}), {}),
       "2001:db8::10/0 valid 2 via invalid IP; "},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ExtractAddresses(c.msg, peer)), c.want) << c.name;
}

// A RELEASE or DECLINE lists what the client gives back: IA_NA addresses
// and IA_PD prefixes, whatever their lifetimes; never IA_TA, never from
// another message type.
TEST(ReturnedAddresses, ReleaseAndDeclineListIANAAndIAPD) {
  // The expected list has neither the /0 prefix nor the IA_TA address, so length 0 is dropped here
  // too, while zero lifetimes drop nothing; no peer is passed, so prefixes have no gateway.
  const std::vector<Option> options = {PD({Prefix("2001:db8:1200::", 40, 0, 0), Prefix("2001:db8::", 0, 0, 0)}),
                                       NA({Address("2001:db8::10", 0, 0)}), TA({Address("2001:db8::20", 0, 0)})};
  // RELEASE and DECLINE must give the same list, with IA_NA before IA_PD even though the PD option
  // comes first.
  for (uint8_t type : {MsgRelease, MsgDecline}) {
    EXPECT_EQ(Show(ReturnedAddresses(Reply(options, type))),
              "2001:db8::10/0 valid 0 via invalid IP; 2001:db8:1200::/40 valid 0 via invalid IP; ");
  }
  // The same options sent as a RENEW give back nothing.
  EXPECT_TRUE(ReturnedAddresses(Reply(options, MsgRenew)).empty());
}

}  // namespace
}  // namespace tallowgate::dhcpv6
