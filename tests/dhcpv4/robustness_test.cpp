// Random and mutated wire input through everything that reads a message.
// Parsing must fail cleanly or give a message that every relay operation
// accepts and whose encoding is stable. Bounded and seeded, so a failure
// reproduces; run it in the sanitizer build to catch out-of-bounds reads.
#include <gtest/gtest.h>

#include <random>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"

namespace tallowgate::dhcpv4 {
namespace {

using Bytes = std::vector<uint8_t>;

// A REQUEST-like message carrying option 82 with two sub-options, so that
// mutations reach the sub-option reader too.
Bytes Seed() {
  Bytes b(240, 0);
  b[0] = 1, b[1] = 1, b[2] = 6;
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  const std::string circuit = "s/eth1/custs.100.200";
  b.insert(b.end(), {53, 1, 5, 51, 4, 0, 0, 1, 0, 12, 3, 'a', 'b', 'c', 82,
                     static_cast<uint8_t>(circuit.size() + 2 + 5)});
  b.insert(b.end(), {1, static_cast<uint8_t>(circuit.size())});
  b.insert(b.end(), circuit.begin(), circuit.end());
  b.insert(b.end(), {2, 3, '1', '0', '0', 255});
  return b;
}

void Exercise(const Bytes& in, int iter) {
  (void)ParseSubOptions(in);
  auto m = ParseMessage(in);
  if (!m) return;
  (void)MessageTypeName(m->MessageType());
  (void)ParseRelayInfo(*m);
  (void)ExtractAckDigest(*m);
  (void)ShouldForwardToClient(*m);
  (void)GetClientDestination(*m);
  ASSERT_FALSE(StripRelayInfo(*m).Options.contains(OptionRelayAgentInfo)) << "iteration " << iter;

  Bytes once = EncodeMessage(*m);
  auto back = ParseMessage(once);
  ASSERT_TRUE(back) << "iteration " << iter;
  ASSERT_EQ(EncodeMessage(*back), once) << "iteration " << iter;

  Message relayed = *m;
  ASSERT_TRUE(AddRelayInfo(relayed, IPAddr::V4(10, 0, 0, 1), packet::VlanTag{7, 8}, "s", "e"));
  auto info = ParseRelayInfo(relayed);
  ASSERT_TRUE(info) << "iteration " << iter;
  ASSERT_EQ(info->Tag, (packet::VlanTag{7, 8})) << "iteration " << iter;
}

TEST(Robustness, RandomAndMutatedInput) {
  std::mt19937 rng(20240601);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  const Bytes seed = Seed();
  ASSERT_TRUE(ParseRelayInfo(*ParseMessage(seed)));
  int parsed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes in;
    if (iter % 4 == 0) {
      // Noise; half of it behind a valid cookie so the option walk runs.
      in.resize(rng() % 400);
      for (auto& b : in) b = byte();
      if (in.size() >= 240 && iter % 8 == 0) std::copy_n(seed.begin() + 236, 4, in.begin() + 236);
    } else {
      in = seed;
      for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) {
        switch (rng() % 8) {
          case 0:
          case 1:
            if (!in.empty()) in[rng() % in.size()] = byte();
            break;
          case 2:
          case 3:  // options area, where the length checks live
            if (in.size() > 240) in[240 + rng() % (in.size() - 240)] = byte();
            break;
          case 4:
            if (in.size() >= 240) in.insert(in.begin() + 240 + rng() % (in.size() - 239), byte());
            break;
          case 5:
            if (in.size() > 240) in.erase(in.begin() + 240 + rng() % (in.size() - 240));
            break;
          case 6:
            in.push_back(byte());
            break;
          case 7:
            in.resize(rng() % (in.size() + 1));
            break;
        }
      }
    }
    Exercise(in, iter);
    if (HasFatalFailure()) return;
    parsed += ParseMessage(in).has_value();
  }
  // The mutations must leave enough valid messages for the checks above to
  // mean anything.
  EXPECT_GT(parsed, 2000);
}

}  // namespace
}  // namespace tallowgate::dhcpv4
