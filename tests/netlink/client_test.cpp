// The answers of requests sent together, matched to their requests.
#include "netlink/client.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallowgate::netlink {
namespace {

// The netlink port id the collector is built with; an answer carrying another pid, such as 77
// below, is skipped.
constexpr uint32_t kPort = 500;

// One message of a datagram; the defaults make a plain acknowledgement (error 0, type NLMSG_ERROR,
// our port), so a case writes {10} for "request 10 acknowledged".
struct Answer {
  uint32_t seq;
  int error = 0;  // a negative errno, as the kernel writes it
  uint32_t pid = kPort;
  uint16_t type = NLMSG_ERROR;
  bool truncated = false;  // the header alone
};

// One datagram holding these answers back to back.
std::vector<uint8_t> Datagram(std::initializer_list<Answer> answers) {
  std::vector<uint8_t> out;
  for (const Answer& a : answers) {
    // A truncated answer's nlmsg_len covers only the 16-byte header, so it holds no nlmsgerr;
    // otherwise the length spans the header plus nlmsgerr.
    const size_t len = a.truncated ? NLMSG_HDRLEN : NLMSG_LENGTH(sizeof(nlmsgerr));
    // Padded to NLMSG_ALIGN so the next answer starts on the 4-byte boundary where netlink parsing
    // looks for it, while nlmsg_len keeps the unpadded length.
    std::vector<uint8_t> m(NLMSG_ALIGN(len), 0);
    auto* nlh = reinterpret_cast<nlmsghdr*>(m.data());
    nlh->nlmsg_len = static_cast<uint32_t>(len);
    nlh->nlmsg_type = a.type;
    nlh->nlmsg_seq = a.seq;
    nlh->nlmsg_pid = a.pid;
    if (!a.truncated) {
      nlmsgerr err{};
      err.error = a.error;
      // The echoed request header carries the same sequence number as the outer header.
      err.msg.nlmsg_seq = a.seq;
      std::memcpy(m.data() + NLMSG_HDRLEN, &err, sizeof err);
    }
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Reduces an outcome to "ok" or its error message, so whole cases compare as string vectors.
std::string Text(const Status& outcome) { return outcome ? "ok" : outcome.error().Message(); }

TEST(AckCollector, MatchesAnswersToRequestsBySequenceNumber) {
  const std::string invalid = Error::FromErrno(EINVAL).Message();
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<std::string> outcomes;  // for requests 10, 11, 12
    bool complete;
  } cases[] = {
      {"each acknowledged, in order",
       {Datagram({{10}}), Datagram({{11}}), Datagram({{12}})},
       {"ok", "ok", "ok"},
       true},
      {"out of order, two in one datagram",
       {Datagram({{12}, {10}}), Datagram({{11}})},
       {"ok", "ok", "ok"},
       true},
      {"the middle one refused, the others stand",
       {Datagram({{10}}), Datagram({{11, -EINVAL}}), Datagram({{12}})},
       {"ok", invalid, "ok"},
       true},
      {"an answer missing",
       {Datagram({{12}}), Datagram({{10}})},
       {"ok", "no answer", "ok"},
       false},
      {"answers of other requests, of another port, data and a second answer skipped",
       {Datagram({{9, -EINVAL}, {10, -EINVAL, 77}, {10, 0, kPort, RTM_NEWROUTE}}), Datagram({{10}}),
        Datagram({{10, -EINVAL}, {11}}), Datagram({{12, 0, 0}})},
       {"ok", "ok", "ok"},
       true},
      {"a truncated acknowledgement",
       {Datagram({{10}, {11, 0, kPort, NLMSG_ERROR, true}}), Datagram({{12}})},
       {"ok", "truncated netlink acknowledgement", "ok"},
       true},
  };
  // Outcomes come back in this order, whatever order the answers arrive in.
  const std::vector<uint32_t> seqs = {10, 11, 12};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckCollector collector(seqs, kPort);
    for (const auto& datagram : c.datagrams) collector.Take(datagram);
    EXPECT_EQ(collector.Complete(), c.complete);
    // Finish consumes the collector; every request left unanswered gets the given error, as in the
    // "an answer missing" case.
    std::vector<Status> outcomes = std::move(collector).Finish(Error("no answer"));
    std::vector<std::string> texts;
    for (const Status& outcome : outcomes) texts.push_back(Text(outcome));
    EXPECT_EQ(texts, c.outcomes);
    // A refusal comes back as the bare errno, as Exchange returns it.
    if (!outcomes[1] && c.outcomes[1] == invalid) {
      EXPECT_TRUE(outcomes[1].error().IsBareErrno(EINVAL));
    }
  }
}

}  // namespace
}  // namespace tallowgate::netlink
