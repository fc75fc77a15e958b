#include "packet/capture.h"

#include <fmt/format.h>
#include <pcap/pcap.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/ratelimit.h"

namespace tallowgate::packet {

namespace {

// Parsed packets waiting for the event loop; beyond them the kernel ring
// (RingFrames) holds the backlog.
constexpr size_t kPacketQueueCapacity = 512;
// Frames taken from the ring in one read, under one hold of the read lock.
constexpr int kReadBatch = 64;
// Pause after a read that failed, so a failing interface (gone down, or
// removed) is retried steadily rather than in a busy loop.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// How often the reader reads libpcap's drop counter; it wakes at least
// once per read time-out anyway.
constexpr auto kStatsPeriod = std::chrono::seconds(1);
// The MTU assumed when the interface cannot be asked (opening then fails
// at activation with the reason).
constexpr int kFallbackMtu = 1500;

// libpcap's filter compiler keeps global state in older releases; all
// compilations in the process take turns.
std::mutex compileMutex;

enum class ReadOutcome { kFrames, kTimeout, kError, kEnd };

using Batch = std::vector<std::unique_ptr<VlanTaggedPacket>>;

}  // namespace

FrameSender::~FrameSender() = default;

struct Capture::Impl {
  CaptureConfig config;

  // The handle is replaced by nullptr only in Close, which then holds
  // closeMutex, readMutex and sendMutex; the reader reads it under
  // readMutex, senders under a shared sendMutex.
  pcap_t* handle = nullptr;
  int selectableFd = -1;
  int wakeFd = -1;  // eventfd; written by Close to end a reader's poll early
  int readTimeoutMs = 0;
  std::atomic<bool> stopping{false};
  std::mutex closeMutex;
  std::mutex readMutex;
  std::shared_mutex sendMutex;

  BoundedQueue<std::unique_ptr<VlanTaggedPacket>> packets{kPacketQueueCapacity};
  std::once_flag started;
  std::stop_source readerStop;  // shutdown context, or destruction
  std::thread readerThread;

  // Kernel drops: the running total (any thread reads it), and what the
  // reader has already reported and when. Only the reader writes them.
  std::atomic<uint64_t> kernelDrops{0};
  uint64_t reportedDrops = 0;
  std::chrono::steady_clock::time_point lastStats{};
  std::chrono::steady_clock::time_point lastReport{};
  std::string readError;      // libpcap's text for the last failed read
  log::EventLimiter readErrors;  // one warning per second at most

  // Frames longer than a ring slot (slotSnaplen) arrive cut short in the
  // ring; their whole copies wait in the socket's receive queue, read into
  // whole (config.Snaplen bytes and room for a VLAN tag).
  int32_t slotSnaplen = 0;
  std::vector<uint8_t> whole;
  Batch* reading = nullptr;  // where ParseInto puts the packets of a read
  // Packets given back (Recycle), parsed into before new ones are made.
  Batch spare;

  ReadOutcome ReadBatch(Batch& batch);
  std::span<const uint8_t> WholeFrame(std::span<const uint8_t> cut, uint32_t length);
  static void ParseInto(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  void PollDrops(bool now = false);
  // A copy of a long frame left on the socket's receive queue without its
  // slot keeps the descriptor readable; dropped once the ring is found
  // empty twice in a row with it there.
  bool emptyOnce = false;
  void DropStaleCopy();
  void RunReader(std::stop_token shutdown);
  void CloseHandle();
};

// pcap_dispatch callback: parses the frame where it lies in libpcap's ring,
// so its bytes are copied once, into the packet. Frames that do not parse
// are not for the relay and not worth a log line.
void Capture::Impl::ParseInto(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* impl = reinterpret_cast<Impl*>(user);
  std::span<const uint8_t> frame(bytes, header->caplen);
  if (header->caplen < header->len && header->caplen < static_cast<uint32_t>(impl->config.Snaplen))
    frame = impl->WholeFrame(frame, header->len);
  if (!impl->spare.empty()) {
    // A frame that does not parse leaves the spare packet as it was, for
    // the next frame.
    if (ParseVlanTaggedUDPInto(frame, *impl->spare.back())) {
      impl->reading->push_back(std::move(impl->spare.back()));
      impl->spare.pop_back();
    }
    return;
  }
  auto packet = ParseVlanTaggedUDP(frame);
  if (packet) impl->reading->push_back(std::move(*packet));
}

// The whole frame of one that its ring slot cut short (length bytes long,
// with the VLAN tag libpcap puts back): the kernel queues a copy of such a
// frame on the socket, in arrival order, with its outer VLAN tag taken out
// into the auxiliary data as on receipt, and the tag goes back in here. When
// the kernel had no room for the copy (the socket's receive buffer full),
// the copy at the head belongs to a later frame and stays; the frame is
// then what the slot kept.
std::span<const uint8_t> Capture::Impl::WholeFrame(std::span<const uint8_t> cut, uint32_t length) {
  constexpr size_t kTag = 4;
  iovec iov{whole.data() + kTag, whole.size() - kTag};
  // Room for the time stamp libpcap asks for as well.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata)) + CMSG_SPACE(64)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(selectableFd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_PEEK);
  if (n < ETH_HLEN) return cut;
  const tpacket_auxdata* aux = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA)
      aux = reinterpret_cast<const tpacket_auxdata*>(CMSG_DATA(c));
  const bool tagged = aux != nullptr && (aux->tp_status & TP_STATUS_VLAN_VALID) != 0;
  if (static_cast<size_t>(n) + (tagged ? kTag : 0) != length) return cut;
  [[maybe_unused]] ssize_t taken = recv(selectableFd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
  uint8_t* start = whole.data() + kTag;
  size_t size = std::min(static_cast<size_t>(n), iov.iov_len);
  if (tagged) {
    const uint16_t tpid = (aux->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux->tp_vlan_tpid : ETH_P_8021Q;
    std::memmove(whole.data(), start, 2 * ETH_ALEN);
    start = whole.data();
    start[12] = static_cast<uint8_t>(tpid >> 8), start[13] = static_cast<uint8_t>(tpid);
    start[14] = static_cast<uint8_t>(aux->tp_vlan_tci >> 8), start[15] = static_cast<uint8_t>(aux->tp_vlan_tci);
    size += kTag;
  }
  return {start, std::min(size, static_cast<size_t>(config.Snaplen))};
}

// One read of up to kReadBatch frames: at most one wait for the
// descriptor, bounded by the read time-out, with the handle's read lock
// held throughout so Close never pulls the handle out from under libpcap.
ReadOutcome Capture::Impl::ReadBatch(Batch& batch) {
  std::lock_guard lock(readMutex);
  bool waited = false;
  while (true) {
    if (handle == nullptr || stopping.load(std::memory_order_acquire)) return ReadOutcome::kEnd;
    reading = &batch;
    int rc = pcap_dispatch(handle, kReadBatch, ParseInto, reinterpret_cast<u_char*>(this));
    if (rc > 0) return ReadOutcome::kFrames;
    if (rc == PCAP_ERROR_BREAK) return ReadOutcome::kEnd;
    if (rc < 0) {  // "Read Error", "Not Activated", ...
      readError = pcap_geterr(handle);
      return ReadOutcome::kError;
    }
    if (waited) return ReadOutcome::kTimeout;
    pollfd fds[2] = {{selectableFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    poll(fds, 2, readTimeoutMs);  // EINTR counts as the one wait too
    waited = true;
  }
}

// Reads libpcap's drop counter once per kStatsPeriod and warns about new
// drops at most once per DropReportInterval. On Linux ps_drop counts the
// frames the kernel could not put into a full ring; libpcap keeps the total.
void Capture::Impl::PollDrops(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastStats < kStatsPeriod) return;
  lastStats = now;
  pcap_stat stats{};
  {
    std::lock_guard lock(readMutex);
    if (handle == nullptr || pcap_stats(handle, &stats) != 0) return;
  }
  // ps_drop is 32 bits wide; count its wrap-arounds into the total.
  uint64_t total = kernelDrops.load(std::memory_order_relaxed);
  total += static_cast<uint32_t>(stats.ps_drop - static_cast<uint32_t>(total));
  kernelDrops.store(total, std::memory_order_relaxed);
  if (total == reportedDrops || now - lastReport < config.DropReportInterval) return;
  log::AtWarn()
      .Str("interface", config.Interface)
      .Int("dropped", static_cast<int64_t>(total - reportedDrops))
      .Int("dropped_total", static_cast<int64_t>(total))
      .Msg("Kernel dropped captured frames");
  reportedDrops = total;
  lastReport = now;
}

// Reads, parses and queues, in arrival order. A full packet queue makes the
// reader wait (the kernel ring takes the backlog meanwhile); the wait ends
// with the shutdown or the capture's destruction, as does the reader.
void Capture::Impl::RunReader(std::stop_token shutdown) {
  std::stop_callback onShutdown(shutdown, [this] {
    readerStop.request_stop();
    std::lock_guard closeLock(closeMutex);  // Close may be closing wakeFd
    uint64_t one = 1;
    if (wakeFd >= 0) [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);  // ends a wait in poll
  });
  std::stop_token stop = readerStop.get_token();
  Batch batch;
  batch.reserve(kReadBatch);
  lastStats = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    PollDrops();
    ReadOutcome outcome = ReadBatch(batch);
    if (outcome == ReadOutcome::kEnd) break;
    const bool stopped = packets.PutBatch(std::span(batch), stop) < batch.size();
    batch.clear();
    if (stopped) break;
    if (outcome == ReadOutcome::kError) {
      log::AtWarn(readErrors).Str("interface", config.Interface).Str("error", readError).Msg("Error reading packet capture");
      // Interruptible by the shutdown, which wakes no sleep.
      std::mutex pauseMutex;
      std::unique_lock pauseLock(pauseMutex);
      std::condition_variable_any().wait_for(pauseLock, stop, kRetryPause, [] { return false; });
    }
  }
  packets.Close();
}

void Capture::Impl::CloseHandle() {
  std::lock_guard closeLock(closeMutex);
  if (handle == nullptr) return;
  stopping.store(true, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  std::lock_guard readLock(readMutex);
  std::unique_lock sendLock(sendMutex);
  pcap_close(handle);
  handle = nullptr;
  selectableFd = -1;
  close(wakeFd);
  wakeFd = -1;
}

void Capture::Impl::DropStaleCopy() {
  if (slotSnaplen >= config.Snaplen) return;
  std::lock_guard lock(readMutex);
  if (handle != nullptr) [[maybe_unused]] ssize_t n = recv(selectableFd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
}

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int Capture::ReadableFd() const {
  std::lock_guard lock(impl_->readMutex);
  return impl_->handle == nullptr ? -1 : impl_->selectableFd;
}

Capture::WaitingRead Capture::ReadWaiting(std::vector<std::unique_ptr<VlanTaggedPacket>>& out, int max) {
  Impl& impl = *impl_;
  if (impl.lastStats == std::chrono::steady_clock::time_point{}) impl.lastStats = std::chrono::steady_clock::now();
  int rc;
  {
    std::lock_guard lock(impl.readMutex);
    if (impl.handle == nullptr || impl.stopping.load(std::memory_order_acquire)) return {ReadStatus::kEnd, 0};
    impl.reading = &out;
    rc = pcap_dispatch(impl.handle, max, Impl::ParseInto, reinterpret_cast<u_char*>(&impl));
    if (rc == PCAP_ERROR_BREAK) return {ReadStatus::kEnd, 0};
    if (rc < 0) impl.readError = pcap_geterr(impl.handle);
  }
  if (rc < 0) {
    log::AtWarn(impl.readErrors).Str("interface", impl.config.Interface).Str("error", impl.readError).Msg("Error reading packet capture");
    return {ReadStatus::kError, 0};
  }
  if (rc == 0) {
    if (impl.emptyOnce) impl.DropStaleCopy();
    impl.emptyOnce = !impl.emptyOnce;
  } else {
    impl.emptyOnce = false;
    // The kernel drops frames only while frames come: a read that brings
    // none has no drops to look for (and CheckDrops reads them after the
    // last frames).
    impl.PollDrops();
  }
  return {ReadStatus::kRead, static_cast<size_t>(rc)};
}

void Capture::Recycle(std::vector<std::unique_ptr<VlanTaggedPacket>>& packets) {
  Batch& spare = impl_->spare;
  for (auto& packet : packets) {
    if (spare.size() >= static_cast<size_t>(kReadBatch)) break;
    if (packet) spare.push_back(std::move(packet));
  }
  packets.clear();
}

void Capture::CheckDrops() { impl_->PollDrops(true); }

Capture::~Capture() {
  impl_->readerStop.request_stop();
  impl_->CloseHandle();
  if (impl_->readerThread.joinable()) impl_->readerThread.join();
}

BoundedQueue<std::unique_ptr<VlanTaggedPacket>>& Capture::Packets(std::stop_token stop) {
  std::call_once(impl_->started, [&] {
    impl_->readerThread = std::thread([impl = impl_.get(), stop] { impl->RunReader(stop); });
  });
  return impl_->packets;
}

Status Capture::SendPacket(std::span<const uint8_t> frame) {
  std::shared_lock lock(impl_->sendMutex);
  if (impl_->handle == nullptr) return Fail("capture is closed");
  if (frame.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return Fail("frame too long");
  if (pcap_sendpacket(impl_->handle, frame.data(), static_cast<int>(frame.size())) != 0)
    return Fail(std::string(pcap_geterr(impl_->handle)));
  return {};
}

void FrameSender::SendPackets(std::span<const std::span<const uint8_t>> frames, std::vector<Status>& outcomes) {
  outcomes.clear();
  for (std::span<const uint8_t> frame : frames) outcomes.push_back(SendPacket(frame));
}

void Capture::SendPackets(std::span<const std::span<const uint8_t>> frames, std::vector<Status>& outcomes) {
  {
    std::shared_lock lock(impl_->sendMutex);
    if (impl_->handle == nullptr) {
      outcomes.assign(frames.size(), Fail("capture is closed"));
      return;
    }
    outcomes.assign(frames.size(), Status());
    const int fd = pcap_get_selectable_fd(impl_->handle);
    // The headers on the stack, a chunk of frames at a time: a turn's
    // replies go out without an allocation for them.
    constexpr size_t kChunk = 32;
    std::array<iovec, kChunk> iov;
    std::array<mmsghdr, kChunk> msgs;
    size_t at = 0;
    while (at < frames.size()) {
      const size_t count = std::min(kChunk, frames.size() - at);
      for (size_t i = 0; i < count; ++i) {
        iov[i] = {const_cast<uint8_t*>(frames[at + i].data()), frames[at + i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      size_t done = 0;
      while (done < count) {
        const int sent = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(count - done), 0);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;  // the frame at `at` is refused: SendPacket says why, below
        done += static_cast<size_t>(sent);
      }
      at += done;
      if (done < count) break;
    }
    if (at == frames.size()) return;
    // The refused frame alone, for its own outcome and libpcap's error
    // text, then the rest of the turn's frames.
    lock.unlock();
    outcomes[at] = SendPacket(frames[at]);
    std::vector<Status> rest;
    SendPackets(frames.subspan(at + 1), rest);
    std::move(rest.begin(), rest.end(), outcomes.begin() + static_cast<long>(at) + 1);
  }
}

void Capture::Close() { impl_->CloseHandle(); }

const CaptureConfig& Capture::Config() const { return impl_->config; }

uint64_t Capture::KernelDrops() const { return impl_->kernelDrops.load(std::memory_order_relaxed); }

CaptureConfig DefaultCaptureConfig(std::string iface) {
  return CaptureConfig{
      .Interface = std::move(iface),
      .Snaplen = 0,
      .RingFrames = kDefaultRingFrames,
      .Promisc = true,
      .Timeout = std::chrono::seconds(1),
      .BPFFilter = kCaptureFilter,
  };
}

namespace {

std::string ActivationStatusText(pcap_t* handle, int status) {
  switch (status) {
    case PCAP_WARNING:
      return fmt::format("Warning: {}", pcap_geterr(handle));
    case PCAP_WARNING_PROMISC_NOTSUP:
      return "Cannot set as promisc";
    case PCAP_ERROR:
      return fmt::format("Error: {}", pcap_geterr(handle));
    case PCAP_ERROR_ACTIVATED:
      return "Already Activated";
    case PCAP_ERROR_NO_SUCH_DEVICE:
      return "No Such Device";
    case PCAP_ERROR_PERM_DENIED:
      return "Permission Denied";
    case PCAP_ERROR_IFACE_NOT_UP:
      return "Interface Not Up";
    default:
      return fmt::format("unknown activated error: {}", status);
  }
}

// libpcap takes whole milliseconds; a positive time-out below 1 ms is 1 ms.
int TimeoutMilliseconds(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms < 1) return 1;
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

// Closes the handle unless released; every failed step of opening leaves
// nothing open.
struct HandleGuard {
  pcap_t* handle;
  ~HandleGuard() {
    if (handle) pcap_close(handle);
  }
  pcap_t* Release() { return std::exchange(handle, nullptr); }
};

// The interface's MTU, or kFallbackMtu when it cannot be had (no such
// interface: activation says so in its own words).
int InterfaceMtu(const std::string& name) {
  ifreq request{};
  if (name.size() >= sizeof request.ifr_name) return kFallbackMtu;
  std::copy(name.begin(), name.end(), request.ifr_name);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFallbackMtu;
  int rc = ioctl(fd, SIOCGIFMTU, &request);
  close(fd);
  return rc == 0 && request.ifr_mtu > 0 ? request.ifr_mtu : kFallbackMtu;
}

Status InstallFilter(pcap_t* handle, const CaptureConfig& config) {
  char errbuf[PCAP_ERRBUF_SIZE];
  bpf_u_int32 net = 0, mask = 0;
  // The netmask only matters to "ip broadcast"; unknown is fine elsewhere.
  if (pcap_lookupnet(config.Interface.c_str(), &net, &mask, errbuf) < 0)
    mask = PCAP_NETMASK_UNKNOWN;
  bpf_program program{};
  int rc;
  {
    std::lock_guard lock(compileMutex);
    rc = pcap_compile(handle, &program, config.BPFFilter.c_str(), 1, mask);
  }
  if (rc < 0) return Fail(Error(pcap_geterr(handle)).Wrap("setting BPF filter"));
  // The program returns the handle's snapshot, the ring's slot, for a frame
  // it passes, and the kernel cuts the frame to that before it looks at the
  // slot; returning the capture's snapshot instead lets a longer frame reach
  // the copy made for it (PACKET_COPY_THRESH).
  for (bpf_insn& insn : std::span(program.bf_insns, program.bf_len))
    if (insn.code == (BPF_RET | BPF_K) && insn.k != 0) insn.k = static_cast<bpf_u_int32>(config.Snaplen);
  rc = pcap_setfilter(handle, &program);
  pcap_freecode(&program);
  if (rc < 0) return Fail(Error(pcap_geterr(handle)).Wrap("setting BPF filter"));
  return {};
}

}  // namespace

Result<std::unique_ptr<Capture>> OpenCapture(const CaptureConfig& requested) {
  CaptureConfig config = requested;
  if (config.Snaplen <= 0) config.Snaplen = SnaplenForMtu(InterfaceMtu(config.Interface));
  const std::string& iface = config.Interface;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  HandleGuard guard{pcap_create(iface.c_str(), errbuf)};
  if (!guard.handle)
    return Fail(Error(errbuf).Wrap(fmt::format("creating inactive handle on {}", iface)));
  pcap_t* handle = guard.handle;

  auto setting = [](int status, std::string_view what) -> Status {
    if (status < 0) return Fail(Error(pcap_statustostr(status)).Wrap(what));
    return {};
  };
  int timeoutMs = TimeoutMilliseconds(config.Timeout);
  const int32_t slotSnaplen = std::min(config.Snaplen, kRingSlotSnaplen);
  if (auto s = setting(pcap_set_snaplen(handle, slotSnaplen), "setting snaplen"); !s)
    return Fail(s.error());
  if (auto s = setting(pcap_set_promisc(handle, config.Promisc), "setting promisc"); !s)
    return Fail(s.error());
  if (auto s = setting(pcap_set_timeout(handle, timeoutMs), "setting timeout"); !s)
    return Fail(s.error());
  if (auto s = setting(pcap_set_immediate_mode(handle, 1), "setting immediate mode"); !s)
    return Fail(s.error());
  if (config.RingFrames > 0) {
    int64_t bytes = std::min<int64_t>(RingBytes(slotSnaplen, config.RingFrames), std::numeric_limits<int>::max());
    if (auto s = setting(pcap_set_buffer_size(handle, static_cast<int>(bytes)), "setting buffer size"); !s)
      return Fail(s.error());
  }

  std::string activating = fmt::format("activating pcap on {}", iface);
  pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO);  // a refusal keeps microseconds
  if (int status = pcap_activate(handle); status != 0)
    return Fail(Error(ActivationStatusText(handle, status)).Wrap(activating));
  // Reads poll the selectable descriptor themselves, so they can be woken by
  // Close instead of sitting in a blocking read.
  if (pcap_setnonblock(handle, 1, errbuf) < 0) return Fail(Error(errbuf).Wrap(activating));

  if (!config.BPFFilter.empty())
    if (auto s = InstallFilter(handle, config); !s) return Fail(s.error());
  if (slotSnaplen < config.Snaplen) {
    // Any non-zero threshold has the kernel queue a whole copy of a frame
    // longer than a slot; the auxiliary data carries its stripped VLAN tag.
    // Copies take the receive buffer only while such frames wait.
    const int fd = pcap_get_selectable_fd(handle), one = 1, buffer = 1 << 20;
    if (setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0)
      return Fail(Error::FromErrno(errno).Wrap(fmt::format("setting the copy of long frames on {}", iface)));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);  // up to net.core.rmem_max
  }

  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) return Fail(Error::FromErrno(errno).Wrap("creating capture wake descriptor"));

  auto impl = std::make_unique<Capture::Impl>();
  impl->config = config;
  impl->handle = guard.Release();
  impl->selectableFd = pcap_get_selectable_fd(impl->handle);
  impl->wakeFd = wakeFd;
  impl->slotSnaplen = slotSnaplen;
  if (slotSnaplen < config.Snaplen) impl->whole.resize(static_cast<size_t>(config.Snaplen) + 4);
  // A non-positive time-out would mean "wait for ever" to libpcap; the
  // wait here is bounded anyway by Close's wake-up.
  impl->readTimeoutMs = timeoutMs > 0 ? timeoutMs : -1;
  return std::unique_ptr<Capture>(new Capture(std::move(impl)));
}

}  // namespace tallowgate::packet
