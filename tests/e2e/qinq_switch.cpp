// qinq_switch: a user-space QinQ access switch for the end-to-end tests.
//
//   qinq_switch TRUNK PORT...      PORT = TAPNAME=OUTER[.INNER][/TPID]
//   e.g. qinq_switch trunk1 tap0=100.200/88a8 tap1=101
//
// Each PORT is a TAP device that the switch creates and keeps open. Frames a
// client writes into its TAP leave on TRUNK with the port's tags pushed: the
// outer tag with TPID (0x8100 by default, or 0x88a8 for an 802.1ad service
// tag), the inner tag, when given, always 0x8100 (the customer tag of IEEE
// 802.1ad). Frames that arrive on TRUNK carrying a port's VLAN ids get their
// tags popped and go to that port, whatever their destination MAC (broadcast,
// multicast and unicast alike: one VLAN pair is one access port here). The
// outer TPID is not compared on the way down, since a relay may answer an
// 802.1ad customer with 802.1Q tags.
//
// The TAPs may be moved into other network namespaces once "ready" has been
// printed: an open TAP descriptor follows its device. The switch exits on
// SIGTERM or SIGINT.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kTpid8021Q = 0x8100;
constexpr uint16_t kTpid8021ad = 0x88a8;

struct Port {
  std::string name;
  uint16_t outer = 0;
  uint16_t inner = 0;  // 0: single-tagged port
  uint16_t tpid = kTpid8021Q;
  int fd = -1;
};

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
bool IsTpid(uint16_t t) { return t == kTpid8021Q || t == kTpid8021ad; }

bool ParsePort(const char* arg, Port* port) {
  std::string s = arg;
  size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0 || eq >= IFNAMSIZ) return false;
  port->name = s.substr(0, eq);
  unsigned outer = 0, inner = 0, tpid = kTpid8021Q;
  std::string rest = s.substr(eq + 1);
  int n = 0;
  if (std::sscanf(rest.c_str(), "%u%n", &outer, &n) != 1) return false;
  const char* p = rest.c_str() + n;
  if (*p == '.') {
    if (std::sscanf(p + 1, "%u%n", &inner, &n) != 1) return false;
    p += 1 + n;
  }
  if (*p == '/') {
    if (std::sscanf(p + 1, "%x%n", &tpid, &n) != 1) return false;
    p += 1 + n;
  }
  if (*p != '\0' || outer < 1 || outer > 4094 || inner > 4094 || !IsTpid(static_cast<uint16_t>(tpid))) {
    return false;
  }
  port->outer = static_cast<uint16_t>(outer);
  port->inner = static_cast<uint16_t>(inner);
  port->tpid = static_cast<uint16_t>(tpid);
  return true;
}

int OpenTap(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pcap_t* OpenTrunk(const char* name) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_create(name, err);
  if (p == nullptr) {
    std::fprintf(stderr, "qinq_switch: %s\n", err);
    return nullptr;
  }
  pcap_set_snaplen(p, 65535);
  pcap_set_promisc(p, 1);
  pcap_set_immediate_mode(p, 1);
  if (pcap_activate(p) != 0 || pcap_setdirection(p, PCAP_D_IN) != 0 ||
      pcap_setnonblock(p, 1, err) != 0) {
    std::fprintf(stderr, "qinq_switch: trunk %s: %s\n", name, pcap_geterr(p));
    pcap_close(p);
    return nullptr;
  }
  return p;
}

// One line per frame on stderr, the untagged view as the client sees it:
// "down tap0 dst ff:ff:ff:ff:ff:ff src 02:..:01 type 86dd len 123".
void LogFrame(const char* dir, const Port& port, const uint8_t* f, size_t len) {
  std::fprintf(stderr,
               "%s %s dst %02x:%02x:%02x:%02x:%02x:%02x src %02x:%02x:%02x:%02x:%02x:%02x type %04x len %zu\n",
               dir, port.name.c_str(), f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10],
               f[11], Get16(f + 12), len);
}

// Client frame -> trunk: insert the port's tags after the two MAC addresses.
void Upstream(pcap_t* trunk, const Port& port, const uint8_t* frame, size_t len) {
  if (len < 14) return;
  std::vector<uint8_t> out(frame, frame + 12);
  uint8_t tag[4];
  Put16(tag, port.tpid);
  Put16(tag + 2, port.outer);
  out.insert(out.end(), tag, tag + 4);
  if (port.inner != 0) {
    Put16(tag, kTpid8021Q);
    Put16(tag + 2, port.inner);
    out.insert(out.end(), tag, tag + 4);
  }
  out.insert(out.end(), frame + 12, frame + len);
  if (pcap_sendpacket(trunk, out.data(), static_cast<int>(out.size())) != 0) {
    std::fprintf(stderr, "qinq_switch: send on trunk: %s\n", pcap_geterr(trunk));
  } else {
    LogFrame("up", port, frame, len);
  }
}

// Trunk frame -> the port whose VLAN ids it carries, tags removed.
void Downstream(std::vector<Port>& ports, const uint8_t* frame, size_t len) {
  if (len < 18 || !IsTpid(Get16(frame + 12))) return;
  uint16_t outer = Get16(frame + 14) & 0x0fff;
  uint16_t inner = 0;
  size_t rest = 16;  // offset of the type that follows the outer tag
  if (len >= 22 && IsTpid(Get16(frame + 16))) {
    inner = Get16(frame + 18) & 0x0fff;
    rest = 20;
  }
  for (Port& port : ports) {
    if (port.outer != outer || port.inner != inner) continue;
    std::vector<uint8_t> out(frame, frame + 12);
    out.insert(out.end(), frame + rest, frame + len);
    if (write(port.fd, out.data(), out.size()) < 0) {
      std::fprintf(stderr, "qinq_switch: write %s: %s\n", port.name.c_str(), std::strerror(errno));
    } else {
      LogFrame("down", port, out.data(), out.size());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qinq_switch TRUNK TAP=OUTER[.INNER][/TPID]...\n");
    return 2;
  }
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::vector<Port> ports;
  for (int i = 2; i < argc; ++i) {
    Port port;
    if (!ParsePort(argv[i], &port)) {
      std::fprintf(stderr, "qinq_switch: bad port %s\n", argv[i]);
      return 2;
    }
    ports.push_back(port);
  }

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  pcap_t* trunk = OpenTrunk(argv[1]);
  if (trunk == nullptr) return 1;
  for (Port& port : ports) {
    port.fd = OpenTap(port.name);
    if (port.fd < 0) {
      std::fprintf(stderr, "qinq_switch: tap %s: %s\n", port.name.c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<pollfd> fds;
  fds.push_back({pcap_get_selectable_fd(trunk), POLLIN, 0});
  for (const Port& port : ports) fds.push_back({port.fd, POLLIN, 0});
  std::vector<uint8_t> buf(65536);

  while (!g_stop) {
    // The timeout only bounds how long a signal may wait to be noticed.
    int n = poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      pcap_pkthdr* hdr;
      const u_char* data;
      while (pcap_next_ex(trunk, &hdr, &data) == 1) Downstream(ports, data, hdr->caplen);
    }
    for (size_t i = 0; i < ports.size(); ++i) {
      if (!(fds[i + 1].revents & POLLIN)) continue;
      ssize_t len;
      while ((len = read(ports[i].fd, buf.data(), buf.size())) > 0) {
        Upstream(trunk, ports[i], buf.data(), static_cast<size_t>(len));
      }
    }
  }
  for (Port& port : ports) close(port.fd);
  pcap_close(trunk);
  return 0;
}
