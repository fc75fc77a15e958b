/*
 * Checks that IPAddr and the hardware-address functions read the accepted text forms, refuse
 * malformed ones, and write back one canonical form.
 */
#include <gtest/gtest.h>

#include "base/hwaddr.h"
#include "base/ipaddr.h"

namespace tallowgate {
namespace {

TEST(IPAddr, ReadsAndWritesTheStandardForms) {
  struct Case {
    const char* in;
    bool v4;
    const char* out;
  } cases[] = {
      {"192.0.2.1", true, "192.0.2.1"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"2001:db8::1", false, "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", false, "2001:db8::1"},
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"ff02::1:2", false, "ff02::1:2"},
      {"::ffff:192.0.2.1", false, "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", false, "64:ff9b::c000:201"},
      {"fe80::1%eth0", false, "fe80::1%eth0"},
      {"2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},  // first longest run
      {"2001:0:0:1:0:0:0:1", false, "2001:0:0:1::1"},         // longest run wins
      {"2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7::", false, "1:2:3:4:5:6:7:0"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    // ASSERT rather than EXPECT, since the lines below dereference a.
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->Is4(), c.v4) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(IPAddr, RejectsMalformedText) {
  // Refused: leading-zero octets, a zone on IPv4, an empty zone, a prefix length, a second ::,
  // more than eight groups, a group over four digits, a :: standing for no group, and surrounding
  // space.
  for (const char* in : {"", "192.0.2.01", "192.0.2", "192.0.2.256", "192.0.2.1.5", "1.2.3.4%eth0",
                         "192.0.2.0/24", "2001:db8::1::1", "2001:db8:::1", "1:2:3:4:5:6:7:8:9",
                         "12345::", "fe80::1%", ":1", "1:", "g::1", "::ffff:1.2.3", "hello",
                         "1:2:3:4:5:6:7:8::", " 192.0.2.1"})
    EXPECT_FALSE(IPAddr::Parse(in)) << in;
}

TEST(IPAddr, MappedFormsAndBytes) {
  auto mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IPAddr::V4(10, 1, 2, 3));
  // A plain IPv4 address and its ::ffff: mapped form give the same 16 bytes.
  EXPECT_EQ(IPAddr::V4(10, 1, 2, 3).As16(), mapped.As16());
  EXPECT_EQ(IPAddr().String(), "invalid IP");
  // Five bytes make an invalid address; four make an IPv4 one.
  EXPECT_FALSE(IPAddr::FromBytes(std::vector<uint8_t>(5)).IsValid());
  EXPECT_EQ(IPAddr::FromBytes(std::vector<uint8_t>{1, 2, 3, 4}).String(), "1.2.3.4");
}

TEST(HardwareAddr, ReadsTheThreeNotations) {
  struct Case {
    const char* in;
    const char* out;
  } ok[] = {
      {"02:00:5e:10:00:01", "02:00:5e:10:00:01"},
      {"02-00-5E-10-00-01", "02:00:5e:10:00:01"},
      {"0200.5e10.0001", "02:00:5e:10:00:01"},
      {"02:00:5e:10:00:01:02:03", "02:00:5e:10:00:01:02:03"},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
  };
  // Dashes, upper case and dotted groups of four hex digits are all read; output is always
  // colon-separated lower case, for 6, 8 and 20 bytes alike.
  for (const auto& c : ok) {
    auto m = ParseMAC(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(MacString(*m), c.out);
  }
  // Refused: mixed separators, five or seven bytes, a trailing separator, groups of three digits,
  // and no separators at all.
  for (const char* bad : {"02:00:5e-10:00:01", "02:00:5e:10:00", "0200.5e10", "02:00:5e:10:00:0g",
                          "02:00:5e:10:00:01:", "020:05e:100:01", "", "02005e100001",
                          "02:00:5e:10:00:01:02"})
    EXPECT_FALSE(ParseMAC(bad)) << bad;
  // An empty address prints as an empty string.
  EXPECT_EQ(MacString({}), "");
}

}  // namespace
}  // namespace tallowgate
