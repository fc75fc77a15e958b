#include "netlink/client.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <time.h>

#include <cerrno>

#include <fmt/format.h>

namespace tallowgate::netlink {

// A link answer with its statistics and VF list can outgrow a page; a
// datagram cut short would lose its tail.
constexpr size_t kReceiveRoom = 64 * 1024;

SocketClient::SocketClient(mnl_socket* socket, uint32_t portid, uint32_t first_seq)
    : socket_(socket), portid_(portid), seq_(first_seq), buf_(kReceiveRoom) {}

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

}  // namespace tallowgate::netlink
