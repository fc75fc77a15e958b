// The rtnetlink client: one NETLINK_ROUTE socket that sends a request and
// reads its answer.
//
// Client is an interface so that tests can put a recording or scripted
// client in front of the kernel. The functions of link.h, vlan.h and
// route.h take the client they talk through; the relay's kernel port owns
// the one it uses. The relay calls them from its event-loop thread only;
// every method is still safe to call from several threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <sys/socket.h>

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

  // Sends several complete requests whose answer is an acknowledgement
  // alone (route and link changes: each with its own sequence number from
  // NextSeq and NLM_F_ACK, none a lookup or a dump) and returns each one's
  // outcome, in the order given: success, or the kernel's refusal as
  // Exchange returns it. This default exchanges them one at a time; the
  // socket client sends them in one datagram and reads the answers
  // together.
  virtual std::vector<Status> ExchangeAcks(std::span<const Message> requests);
  // ExchangeAcks with the outcomes appended to outcomes, whose storage the
  // caller keeps from call to call. This default calls ExchangeAcks.
  virtual void ExchangeAcksInto(std::span<const Message> requests, std::vector<Status>& outcomes);
};

// The outcomes of requests sent together, from their answers as they are
// read: each request's acknowledgement, or the kernel's refusal as a bare
// Error::FromErrno, matched by sequence number in whatever order the
// answers come. Messages for other sequence numbers (left over from a
// request that gave up before its end) or from another port, data messages
// and a second answer to a request already answered are skipped.
class AckCollector {
 public:
  // seqs: the requests' sequence numbers, in the order sent; portid: the
  // socket's port (the kernel's answers carry it, or 0).
  AckCollector(std::span<const uint32_t> seqs, uint32_t portid);
  AckCollector() = default;
  // Starts over for another set of requests, keeping the storage.
  void Reset(std::span<const uint32_t> seqs, uint32_t portid);
  // Takes the messages of one datagram read from the socket.
  void Take(std::span<const uint8_t> datagram);
  // Whether every request has its answer.
  bool Complete() const { return missing_ == 0; }
  // The outcomes in request order; a request left without an answer fails
  // with missing.
  std::vector<Status> Finish(const Error& missing) &&;
  // Finish, appending the outcomes to out.
  void FinishInto(const Error& missing, std::vector<Status>& out);

 private:
  std::vector<uint32_t> seqs_;
  std::vector<std::optional<Status>> outcomes_;
  uint32_t portid_ = 0;
  size_t missing_ = 0;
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
  // One send and one recvmmsg per kAckBatch requests. The kernel handles
  // the requests of a datagram in order, each before the next, so the
  // outcome of each is what it would be alone; the answers are all queued
  // by the time the send returns (rtnetlink works in the sender's
  // context), so the answers are read without waiting, and a request whose
  // answer is not there (the socket's buffer overran) fails with "no
  // netlink answer" (or the read's error).
  std::vector<Status> ExchangeAcks(std::span<const Message> requests) override;
  void ExchangeAcksInto(std::span<const Message> requests, std::vector<Status>& outcomes) override;

  // Requests sent in one datagram at most; their answers fit the socket's
  // receive buffer many times over.
  static constexpr size_t kAckBatch = 32;

 private:
  SocketClient(mnl_socket* socket, uint32_t portid, uint32_t first_seq);
  // ExchangeAcks for at most kAckBatch requests, mu_ held.
  void ExchangeAckBatch(std::span<const Message> requests, std::vector<Status>& outcomes);

  std::mutex mu_;  // one request in flight on the socket at a time
  mnl_socket* socket_;
  uint32_t portid_;
  std::atomic<uint32_t> seq_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> batch_;  // the requests of one ExchangeAckBatch, back to back
  // The rest of ExchangeAckBatch's storage, kept from call to call: the
  // requests' sequence numbers, their answers as they come, and the
  // headers of the answers' read (kAckBatch slots in buf_, laid out once).
  std::vector<uint32_t> seqs_;
  AckCollector collector_;
  std::array<iovec, kAckBatch> ackIov_{};
  std::array<mmsghdr, kAckBatch> ackMessages_{};
};

}  // namespace tallowgate::netlink
