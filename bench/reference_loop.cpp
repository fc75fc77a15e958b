// The practical limit of the client path, as the throughput harness
// measures it: read a tagged frame with libpcap and send its UDP payload as
// one datagram, nothing else. Opened as the relay opens its captures (same
// snapshot length, ring, immediate mode and filter), so the two differ only
// in what happens between the read and the send.
//
//   reference_loop INTERFACE SERVER_IPV4 PORT [batched]
//
// Plain, every datagram is one sendto. With "batched" the payloads of one
// read of the ring are copied out and leave with sendmmsg, up to 64 per
// system call, as the relay sends the messages of one turn of its loop: the
// limit for a program that batches its sends.
//
// With an IPv6 SERVER (port 547), the frames are DHCPv6 and each payload
// leaves wrapped as the relay wraps it, in a Relay-Forward of the same size
// (header, Relay Message option, Interface-ID option): the same loop for the
// DHCPv6 client path.
//
// Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "packet/capture.h"

namespace {

constexpr size_t kChunk = 64;

// Relay-Forward header (RFC 8415 section 9: msg-type 12, hop-count,
// link-address, peer-address) and the Relay Message option's header, before
// the client's message; an Interface-ID option after it, as long as the
// relay's ("bench/rly0/custs.100.200").
constexpr size_t kRelayHeader = 34 + 4;
constexpr uint8_t kInterfaceId[] = {0, 18, 0, 24, 'b', 'e', 'n', 'c', 'h', '/', 'r', 'l', 'y', '0', '/', 'c', 'u', 's', 't', 's', '.', '1', '0', '0', '.', '2', '0', '0'};

struct Sender {
  int fd;
  sockaddr_storage server;
  socklen_t serverLen;
  bool batched;
  bool v6;
  // Batched mode: payloads copied out of the ring, waiting for Flush.
  std::vector<std::array<uint8_t, 2048>> buffers = std::vector<std::array<uint8_t, 2048>>(kChunk);
  std::array<iovec, kChunk> iov{};
  std::array<mmsghdr, kChunk> messages{};
  size_t waiting = 0;

  void Flush() {
    for (size_t k = 0; k < waiting; ++k) {
      messages[k] = {};
      messages[k].msg_hdr.msg_name = &server;
      messages[k].msg_hdr.msg_namelen = serverLen;
      messages[k].msg_hdr.msg_iov = &iov[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    if (waiting) sendmmsg(fd, messages.data(), static_cast<unsigned>(waiting), 0);
    waiting = 0;
  }
};

// Ethernet, one or two 802.1Q/802.1ad tags, IPv4 or IPv6, UDP: sends the
// payload (DHCPv6: wrapped).
void Forward(u_char* user, const pcap_pkthdr* header, const u_char* frame) {
  auto* sender = reinterpret_cast<Sender*>(user);
  size_t at = 12;
  while (at + 4 <= header->caplen && ((frame[at] << 8 | frame[at + 1]) == 0x8100 || (frame[at] << 8 | frame[at + 1]) == 0x88a8))
    at += 4;
  if (at + 2 > header->caplen) return;
  const bool ipv6 = (frame[at] << 8 | frame[at + 1]) == 0x86dd;
  at += 2;
  if (at + (ipv6 ? 48 : 28) > header->caplen) return;
  at += (ipv6 ? 40 : (frame[at] & 0x0f) * 4u) + 8;
  if (at > header->caplen) return;
  const size_t length = header->caplen - at;
  uint8_t prefix[kRelayHeader] = {12};
  prefix[34 + 1] = 9;  // OPTION_RELAY_MSG
  prefix[34 + 2] = static_cast<uint8_t>(length >> 8), prefix[34 + 3] = static_cast<uint8_t>(length);
  if (!sender->batched) {
    iovec parts[3] = {{prefix, kRelayHeader}, {const_cast<u_char*>(frame + at), length},
                      {const_cast<uint8_t*>(kInterfaceId), sizeof kInterfaceId}};
    msghdr msg{};
    msg.msg_name = &sender->server;
    msg.msg_namelen = sender->serverLen;
    msg.msg_iov = sender->v6 ? parts : parts + 1;
    msg.msg_iovlen = sender->v6 ? 3 : 1;
    sendmsg(sender->fd, &msg, 0);
    return;
  }
  const size_t whole = length + (sender->v6 ? kRelayHeader + sizeof kInterfaceId : 0);
  if (whole > sender->buffers[0].size()) return;
  uint8_t* out = sender->buffers[sender->waiting].data();
  if (sender->v6) {
    std::memcpy(out, prefix, kRelayHeader);
    std::memcpy(out + kRelayHeader, frame + at, length);
    std::memcpy(out + kRelayHeader + length, kInterfaceId, sizeof kInterfaceId);
  } else {
    std::memcpy(out, frame + at, length);
  }
  sender->iov[sender->waiting] = {out, whole};
  if (++sender->waiting == kChunk) sender->Flush();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallowgate::packet;
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "batched") == 0)) {
    std::fprintf(stderr, "usage: %s INTERFACE SERVER_IPV4 PORT [batched]\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_create(argv[1], errbuf);
  if (!pcap) return std::fprintf(stderr, "%s\n", errbuf), 1;
  const int snaplen = SnaplenForMtu(1500);
  pcap_set_snaplen(pcap, snaplen);
  pcap_set_promisc(pcap, 1);
  pcap_set_timeout(pcap, 1000);
  pcap_set_immediate_mode(pcap, 1);
  pcap_set_buffer_size(pcap, static_cast<int>(RingBytes(snaplen, kDefaultRingFrames)));
  bpf_program filter{};
  if (pcap_activate(pcap) < 0 || pcap_compile(pcap, &filter, kCaptureFilter, 1, PCAP_NETMASK_UNKNOWN) < 0 ||
      pcap_setfilter(pcap, &filter) < 0)
    return std::fprintf(stderr, "%s\n", pcap_geterr(pcap)), 1;

  const bool v6 = std::strchr(argv[2], ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage server{};
  socklen_t serverLen;
  const auto port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  int parsed;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&server);
    a->sin6_family = AF_INET6, a->sin6_port = port, serverLen = sizeof *a;
    parsed = inet_pton(AF_INET6, argv[2], &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&server);
    a->sin_family = AF_INET, a->sin_port = port, serverLen = sizeof *a;
    parsed = inet_pton(AF_INET, argv[2], &a->sin_addr);
  }
  if (fd < 0 || parsed != 1) return 1;

  // Non-blocking reads, so that every frame waiting in the ring is taken in
  // one call and the descriptor is polled only when the ring is empty.
  if (pcap_setnonblock(pcap, 1, errbuf) < 0) return std::fprintf(stderr, "%s\n", errbuf), 1;
  pollfd ready{pcap_get_selectable_fd(pcap), POLLIN, 0};
  Sender sender{fd, server, serverLen, argc == 5, v6};
  for (;;) {
    int n = pcap_dispatch(pcap, -1, Forward, reinterpret_cast<u_char*>(&sender));
    if (n < 0) return std::fprintf(stderr, "%s\n", pcap_geterr(pcap)), 1;
    sender.Flush();
    if (n == 0) poll(&ready, 1, 1000);
  }
}
