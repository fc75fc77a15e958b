#include "netlink/client.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace tallowgate::netlink {

// A link answer with its statistics and VF list can outgrow a page; a
// datagram cut short would lose its tail.
constexpr size_t kReceiveRoom = 64 * 1024;
// An acknowledgement is a header and an nlmsgerr (with NETLINK_CAP_ACK the
// request is not echoed back): 36 bytes. A datagram longer than its slot
// is not one of the answers waited for.
constexpr size_t kAckRoom = 512;

std::vector<Status> Client::ExchangeAcks(std::span<const Message> requests) {
  std::vector<Status> outcomes;
  outcomes.reserve(requests.size());
  for (const Message& request : requests) {
    auto answer = Exchange(request);
    outcomes.push_back(answer ? Status() : Status(std::unexpected(answer.error())));
  }
  return outcomes;
}

void Client::ExchangeAcksInto(std::span<const Message> requests, std::vector<Status>& outcomes) {
  std::vector<Status> exchanged = ExchangeAcks(requests);
  std::move(exchanged.begin(), exchanged.end(), std::back_inserter(outcomes));
}

AckCollector::AckCollector(std::span<const uint32_t> seqs, uint32_t portid) { Reset(seqs, portid); }

void AckCollector::Reset(std::span<const uint32_t> seqs, uint32_t portid) {
  seqs_.assign(seqs.begin(), seqs.end());
  outcomes_.clear();
  outcomes_.resize(seqs.size());
  portid_ = portid;
  missing_ = seqs.size();
}

void AckCollector::Take(std::span<const uint8_t> datagram) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  int len = static_cast<int>(datagram.size());
  for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    if (nlh->nlmsg_type != NLMSG_ERROR) continue;
    if (nlh->nlmsg_pid != portid_ && nlh->nlmsg_pid != 0) continue;
    const auto at = std::ranges::find(seqs_, nlh->nlmsg_seq);
    if (at == seqs_.end()) continue;
    std::optional<Status>& outcome = outcomes_[static_cast<size_t>(at - seqs_.begin())];
    if (outcome) continue;
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
      outcome = Fail("truncated netlink acknowledgement");
    } else {
      const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      outcome = err->error == 0 ? Status() : Status(Fail(Error::FromErrno(-err->error)));
    }
    --missing_;
  }
}

std::vector<Status> AckCollector::Finish(const Error& missing) && {
  std::vector<Status> outcomes;
  outcomes.reserve(outcomes_.size());
  FinishInto(missing, outcomes);
  return outcomes;
}

void AckCollector::FinishInto(const Error& missing, std::vector<Status>& out) {
  for (std::optional<Status>& outcome : outcomes_)
    out.push_back(outcome ? std::move(*outcome) : Status(std::unexpected(missing)));
}

SocketClient::SocketClient(mnl_socket* socket, uint32_t portid, uint32_t first_seq)
    : socket_(socket), portid_(portid), seq_(first_seq), buf_(kReceiveRoom) {
  // kAckBatch slots of kAckRoom bytes, in buf_ (its 64 KiB hold them).
  static_assert(kAckBatch * kAckRoom <= kReceiveRoom);
  for (size_t i = 0; i < kAckBatch; ++i) {
    ackIov_[i] = {buf_.data() + i * kAckRoom, kAckRoom};
    ackMessages_[i].msg_hdr.msg_iov = &ackIov_[i];
    ackMessages_[i].msg_hdr.msg_iovlen = 1;
  }
}

SocketClient::~SocketClient() { mnl_socket_close(socket_); }

Result<std::unique_ptr<SocketClient>> SocketClient::Open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!s) return Fail(Error::FromErrno(errno).Wrap("opening rtnetlink socket"));
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    Error e = Error::FromErrno(errno).Wrap("binding rtnetlink socket");
    mnl_socket_close(s);
    return Fail(e);
  }
  // Ask for the kernel's extended acknowledgements to be capped: the
  // answer to an error then does not echo the whole request back.
  int one = 1;
  mnl_socket_setsockopt(s, NETLINK_CAP_ACK, &one, sizeof one);
  // Start away from 0 so that two clients in one process rarely share numbers.
  auto first = static_cast<uint32_t>(time(nullptr));
  return std::unique_ptr<SocketClient>(new SocketClient(s, mnl_socket_get_portid(s), first));
}

Result<std::vector<Message>> SocketClient::Exchange(std::span<const uint8_t> request) {
  if (request.size() < sizeof(nlmsghdr)) return Fail("netlink request shorter than its header");
  const uint32_t seq = reinterpret_cast<const nlmsghdr*>(request.data())->nlmsg_seq;

  std::lock_guard lock(mu_);
  if (mnl_socket_sendto(socket_, request.data(), request.size()) < 0)
    return Fail(Error::FromErrno(errno).Wrap("sending netlink request"));

  std::vector<Message> answer;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(socket_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno).Wrap("reading netlink answer"));
    }
    auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data());
    int len = static_cast<int>(n);
    for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      // Left over from an earlier request that gave up before its end.
      if (nlh->nlmsg_seq != seq || (nlh->nlmsg_pid != portid_ && nlh->nlmsg_pid != 0)) continue;
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr)))
          return Fail("truncated netlink acknowledgement");
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (err->error == 0) return answer;  // the acknowledgement
        return Fail(Error::FromErrno(-err->error));
      }
      if (nlh->nlmsg_type == NLMSG_DONE) return answer;
      if (nlh->nlmsg_type == NLMSG_NOOP || nlh->nlmsg_type == NLMSG_OVERRUN) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(nlh);
      answer.emplace_back(bytes, bytes + nlh->nlmsg_len);
    }
  }
}

std::vector<Status> SocketClient::ExchangeAcks(std::span<const Message> requests) {
  std::vector<Status> outcomes;
  outcomes.reserve(requests.size());
  ExchangeAcksInto(requests, outcomes);
  return outcomes;
}

void SocketClient::ExchangeAcksInto(std::span<const Message> requests, std::vector<Status>& outcomes) {
  std::lock_guard lock(mu_);
  for (size_t at = 0; at < requests.size(); at += kAckBatch)
    ExchangeAckBatch(requests.subspan(at, std::min(kAckBatch, requests.size() - at)), outcomes);
}

void SocketClient::ExchangeAckBatch(std::span<const Message> requests, std::vector<Status>& outcomes) {
  // A request too short to hold its header is not sent; it fails alone.
  seqs_.clear();
  batch_.clear();
  for (const Message& request : requests) {
    if (request.size() < sizeof(nlmsghdr)) continue;
    seqs_.push_back(reinterpret_cast<const nlmsghdr*>(request.data())->nlmsg_seq);
    batch_.insert(batch_.end(), request.begin(), request.end());
    // The kernel finds each message at the aligned end of the one before.
    batch_.resize(NLMSG_ALIGN(batch_.size()), 0);
  }
  // The sent requests' outcomes are appended in order, from first on.
  const size_t first = outcomes.size();
  std::optional<Error> failed;
  if (seqs_.empty()) {
    // Nothing to send.
  } else if (mnl_socket_sendto(socket_, batch_.data(), batch_.size()) < 0) {
    failed = Error::FromErrno(errno).Wrap("sending netlink request");
  } else {
    collector_.Reset(seqs_, portid_);
    std::optional<Error> readError;
    while (!collector_.Complete()) {
      const int n = recvmmsg(mnl_socket_get_fd(socket_), ackMessages_.data(), kAckBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          readError = Error::FromErrno(errno).Wrap("reading netlink answer");
        break;
      }
      for (int i = 0; i < n; ++i) {
        mmsghdr& message = ackMessages_[static_cast<size_t>(i)];
        const size_t got = std::min<size_t>(message.msg_len, kAckRoom);
        collector_.Take({buf_.data() + static_cast<size_t>(i) * kAckRoom, got});
      }
    }
    // Made once: a batch whose answers all came needs no error of its own.
    static const Error kNoAnswer("no netlink answer");
    collector_.FinishInto(readError ? *readError : kNoAnswer, outcomes);
  }
  if (failed) outcomes.insert(outcomes.end(), seqs_.size(), Status(std::unexpected(*failed)));
  if (seqs_.size() == requests.size()) return;
  // Requests too short to send (rare): their failures go where they stood
  // among the answers.
  std::vector<Status> answers(std::make_move_iterator(outcomes.begin() + static_cast<long>(first)),
                              std::make_move_iterator(outcomes.end()));
  outcomes.resize(first);
  size_t next = 0;
  for (const Message& request : requests) {
    if (request.size() < sizeof(nlmsghdr))
      outcomes.push_back(Fail("netlink request shorter than its header"));
    else
      outcomes.push_back(std::move(answers[next++]));
  }
}

}  // namespace tallowgate::netlink
