// The practical limit of the client path, as the throughput harness
// measures it: read a tagged frame with libpcap and send its UDP payload as
// one datagram, nothing else. Opened as the relay opens its captures (same
// snapshot length, ring, immediate mode and filter), so the two differ only
// in what happens between the read and the send.
//
//   reference_loop INTERFACE SERVER_IPV4 PORT
//
// Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "packet/capture.h"

namespace {

struct Sender {
  int fd;
  sockaddr_in server;
};

// Ethernet, one or two 802.1Q/802.1ad tags, IPv4, UDP: sends the payload.
void Forward(u_char* user, const pcap_pkthdr* header, const u_char* frame) {
  const auto* sender = reinterpret_cast<const Sender*>(user);
  size_t at = 12;
  while (at + 4 <= header->caplen && ((frame[at] << 8 | frame[at + 1]) == 0x8100 || (frame[at] << 8 | frame[at + 1]) == 0x88a8))
    at += 4;
  at += 2;
  if (at + 20 > header->caplen) return;
  at += (frame[at] & 0x0f) * 4u + 8;
  if (at > header->caplen) return;
  sendto(sender->fd, frame + at, header->caplen - at, 0, reinterpret_cast<const sockaddr*>(&sender->server),
         sizeof sender->server);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallowgate::packet;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INTERFACE SERVER_IPV4 PORT\n", argv[0]);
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

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (fd < 0 || inet_pton(AF_INET, argv[2], &server.sin_addr) != 1) return 1;

  // Non-blocking reads, so that every frame waiting in the ring is taken in
  // one call and the descriptor is polled only when the ring is empty.
  if (pcap_setnonblock(pcap, 1, errbuf) < 0) return std::fprintf(stderr, "%s\n", errbuf), 1;
  pollfd ready{pcap_get_selectable_fd(pcap), POLLIN, 0};
  Sender sender{fd, server};
  for (;;) {
    int n = pcap_dispatch(pcap, -1, Forward, reinterpret_cast<u_char*>(&sender));
    if (n < 0) return std::fprintf(stderr, "%s\n", pcap_geterr(pcap)), 1;
    if (n == 0) poll(&ready, 1, 1000);
  }
}
