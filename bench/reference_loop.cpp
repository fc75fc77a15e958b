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

struct Sender {
  int fd;
  sockaddr_in server;
  bool batched;
  // Batched mode: payloads copied out of the ring, waiting for Flush.
  std::vector<std::array<uint8_t, 2048>> buffers = std::vector<std::array<uint8_t, 2048>>(kChunk);
  std::array<iovec, kChunk> iov{};
  std::array<mmsghdr, kChunk> messages{};
  size_t waiting = 0;

  void Flush() {
    for (size_t k = 0; k < waiting; ++k) {
      messages[k] = {};
      messages[k].msg_hdr.msg_name = &server;
      messages[k].msg_hdr.msg_namelen = sizeof server;
      messages[k].msg_hdr.msg_iov = &iov[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    if (waiting) sendmmsg(fd, messages.data(), static_cast<unsigned>(waiting), 0);
    waiting = 0;
  }
};

// Ethernet, one or two 802.1Q/802.1ad tags, IPv4, UDP: sends the payload.
void Forward(u_char* user, const pcap_pkthdr* header, const u_char* frame) {
  auto* sender = reinterpret_cast<Sender*>(user);
  size_t at = 12;
  while (at + 4 <= header->caplen && ((frame[at] << 8 | frame[at + 1]) == 0x8100 || (frame[at] << 8 | frame[at + 1]) == 0x88a8))
    at += 4;
  at += 2;
  if (at + 20 > header->caplen) return;
  at += (frame[at] & 0x0f) * 4u + 8;
  if (at > header->caplen) return;
  const size_t length = header->caplen - at;
  if (!sender->batched) {
    sendto(sender->fd, frame + at, length, 0, reinterpret_cast<const sockaddr*>(&sender->server),
           sizeof sender->server);
    return;
  }
  if (length > sender->buffers[0].size()) return;
  std::memcpy(sender->buffers[sender->waiting].data(), frame + at, length);
  sender->iov[sender->waiting] = {sender->buffers[sender->waiting].data(), length};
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

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (fd < 0 || inet_pton(AF_INET, argv[2], &server.sin_addr) != 1) return 1;

  // Non-blocking reads, so that every frame waiting in the ring is taken in
  // one call and the descriptor is polled only when the ring is empty.
  if (pcap_setnonblock(pcap, 1, errbuf) < 0) return std::fprintf(stderr, "%s\n", errbuf), 1;
  pollfd ready{pcap_get_selectable_fd(pcap), POLLIN, 0};
  Sender sender{fd, server, argc == 5};
  for (;;) {
    int n = pcap_dispatch(pcap, -1, Forward, reinterpret_cast<u_char*>(&sender));
    if (n < 0) return std::fprintf(stderr, "%s\n", pcap_geterr(pcap)), 1;
    sender.Flush();
    if (n == 0) poll(&ready, 1, 1000);
  }
}
