// The rtnetlink client: one NETLINK_ROUTE socket that sends a request and
// reads its answer.
//
// Client is an interface so that tests can put a recording or scripted
// client in front of the kernel. The functions of link.h, vlan.h and
// route.h take the client they talk through; the relay's kernel port owns
// the one it uses. The relay calls them from its event-loop thread only;
// every method is still safe to call from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "netlink/requests.h"

struct mnl_socket;

namespace tallowgate::netlink {

class Client {
 public:
  virtual ~Client() = default;

  // A fresh sequence number for the next request.
  virtual uint32_t NextSeq() = 0;

  // Sends one complete request (built by requests.h with a sequence number
  // from NextSeq and NLM_F_ACK set) and returns the data messages of its
  // answer, every part of a multi-part answer included, in order. Ends at
  // the acknowledgement or NLMSG_DONE. A kernel refusal is returned as the
  // bare Error::FromErrno(errno), so callers can test IsBareErrno(EEXIST).
  virtual Result<std::vector<Message>> Exchange(std::span<const uint8_t> request) = 0;
};

// The client that talks to the kernel.
class SocketClient : public Client {
 public:
  // Opens and binds a NETLINK_ROUTE socket in the calling thread's network
  // namespace.
  static Result<std::unique_ptr<SocketClient>> Open();
  ~SocketClient() override;
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  uint32_t NextSeq() override { return seq_.fetch_add(1, std::memory_order_relaxed); }
  Result<std::vector<Message>> Exchange(std::span<const uint8_t> request) override;

 private:
  SocketClient(mnl_socket* socket, uint32_t portid, uint32_t first_seq);

  std::mutex mu_;  // one request in flight on the socket at a time
  mnl_socket* socket_;
  uint32_t portid_;
  std::atomic<uint32_t> seq_;
  std::vector<uint8_t> buf_;
};

}  // namespace tallowgate::netlink
