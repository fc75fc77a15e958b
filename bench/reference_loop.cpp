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
// The DHCPACK path's reference, a minimal relay of DHCPACKs:
//
//   reference_loop routes INTERFACE
//
// takes the DHCPACKs that reach UDP port 67, and for each replaces the
// route to its yiaddr through the customer link its circuit ID names
// (option 82, "site/iface/custs.O.I"), by the link's index from a table
// loaded once at start (if_nameindex), waits for the kernel's answer, and
// sends the message to the client as a double-tagged frame on INTERFACE:
// one thread, one datagram, one route request and one frame per DHCPACK.
//
// Runs until killed.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <unordered_map>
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

// Appends a route attribute.
void PutAttr(std::vector<uint8_t>& m, uint16_t type, const void* data, uint16_t length) {
  rtattr a{static_cast<unsigned short>(RTA_LENGTH(length)), type};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
  m.insert(m.end(), p, p + sizeof a);
  m.insert(m.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  m.resize((m.size() + 3) & ~size_t{3});
}

int RouteLoop(const char* iface) {
  std::unordered_map<std::string, int> links;
  if (struct if_nameindex* all = if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) links[i->if_name] = static_cast<int>(i->if_index);
    if_freenameindex(all);
  }
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET, any.sin_port = htons(67);
  int big = 4 << 20;
  setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::perror("bind"), 1;
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (nl < 0 || bind(nl, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::perror("netlink"), 1;
  int raw = socket(AF_PACKET, SOCK_RAW, 0);
  sockaddr_ll out{};
  out.sll_family = AF_PACKET;
  out.sll_ifindex = static_cast<int>(if_nametoindex(iface));
  if (raw < 0 || bind(raw, reinterpret_cast<sockaddr*>(&out), sizeof out) != 0) return std::perror("packet"), 1;
  uint8_t in[4096], answer[8192];
  std::vector<uint8_t> request, frame;
  for (uint32_t seq = 1;; ++seq) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(udp, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 240) continue;
    // Option 82, sub-option 1: the circuit ID; the link is its last part.
    std::string link;
    int outer = 0, inner = 0;
    for (ssize_t at = 240; at + 2 <= n && in[at] != 255;) {
      if (in[at] == 0) { ++at; continue; }
      const size_t len = in[at + 1];
      if (in[at] == 82)
        for (size_t k = 0; k + 2 <= len;) {
          const uint8_t* sub = in + at + 2 + k;
          if (sub[0] == 1) {
            std::string circuit(reinterpret_cast<const char*>(sub + 2), sub[1]);
            link = circuit.substr(circuit.rfind('/') + 1);
          }
          k += 2 + sub[1];
        }
      at += 2 + static_cast<ssize_t>(len);
    }
    std::sscanf(link.c_str(), "custs.%d.%d", &outer, &inner);
    auto found = links.find(link);
    if (found == links.end()) continue;
    request.assign(sizeof(nlmsghdr) + sizeof(rtmsg), 0);
    auto* h = reinterpret_cast<nlmsghdr*>(request.data());
    h->nlmsg_type = RTM_NEWROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    h->nlmsg_seq = seq;
    auto* rt = reinterpret_cast<rtmsg*>(request.data() + sizeof(nlmsghdr));
    rt->rtm_family = AF_INET, rt->rtm_dst_len = 32, rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_BOOT, rt->rtm_scope = RT_SCOPE_LINK, rt->rtm_type = RTN_UNICAST;
    PutAttr(request, RTA_DST, in + 16, 4);
    const uint32_t oif = static_cast<uint32_t>(found->second);
    PutAttr(request, RTA_OIF, &oif, 4);
    PutAttr(request, RTA_PREFSRC, in + 24, 4);  // giaddr
    reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_len = static_cast<uint32_t>(request.size());
    send(nl, request.data(), request.size(), 0);
    recv(nl, answer, sizeof answer, 0);
    // The frame to the client: 802.1ad outer, 802.1Q inner, IPv4, UDP 67 -> 68.
    frame.assign(in + 28, in + 34);  // chaddr
    frame.insert(frame.end(), {0x02, 0x7a, 0, 0, 0, 1, 0x88, 0xa8, static_cast<uint8_t>(outer >> 8), static_cast<uint8_t>(outer),
                               0x81, 0x00, static_cast<uint8_t>(inner >> 8), static_cast<uint8_t>(inner), 0x08, 0x00});
    const size_t total = 28 + static_cast<size_t>(n);
    frame.insert(frame.end(), {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0, 64, 17, 0, 0});
    frame.insert(frame.end(), in + 24, in + 28);
    frame.insert(frame.end(), in + 16, in + 20);
    const size_t udpLength = 8 + static_cast<size_t>(n);
    frame.insert(frame.end(), {0, 67, 0, 68, static_cast<uint8_t>(udpLength >> 8), static_cast<uint8_t>(udpLength), 0, 0});
    frame.insert(frame.end(), in, in + n);
    send(raw, frame.data(), frame.size(), 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallowgate::packet;
  if (argc == 3 && std::strcmp(argv[1], "routes") == 0) return RouteLoop(argv[2]);
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "batched") == 0)) {
    std::fprintf(stderr, "usage: %s INTERFACE SERVER_IPV4 PORT [batched]\n       %s routes INTERFACE\n", argv[0], argv[0]);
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
