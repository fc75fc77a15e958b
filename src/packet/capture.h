// Live libpcap capture on one downstream interface: client DHCP frames in
// (kernel-filtered, parsed), reply frames out.
//
// Threads. A caller that waits on several descriptors (the event loop)
// reads the capture in its own thread instead (ReadableFd, ReadWaiting),
// and no thread is started. Otherwise Packets starts one reader thread per
// capture: it takes up to 64
// frames at a time from libpcap's ring, parses each where it lies (its bytes
// are copied once, into the packet) and queues the packets in arrival order
// in the packet queue (512 packets) that Packets returns. Nothing is
// dropped in the process: a full queue makes the reader wait, and further
// frames wait in the kernel's ring, or are lost there when it is full.
// Frames that do not parse are dropped without a log line.
//
// Kernel ring. In immediate mode libpcap carves the kernel's capture ring
// into fixed slots, so the slot size decides how many frames a burst may
// leave waiting there, and what the ring costs. A capture keeps the largest
// frame that can carry a relayable DHCP message on its interface (the MTU
// plus the Ethernet header and two VLAN tags, Snaplen), but its slots hold
// frames of an Ethernet MTU at most (kRingSlotSnaplen), whatever the
// interface's MTU: a ring of 2048 slots takes a burst of 1000 frames twice
// at 4 MiB. A longer frame, which only a jumbo-frame interface carries, is
// not cut short: the kernel queues a copy of it whole on the capture's
// socket (PACKET_COPY_THRESH) and the reader takes it from there. The
// reader reads libpcap's
// drop counter (pcap_stats) as it goes and logs a warning naming the
// interface and the frames the kernel dropped since the previous warning, at
// most once per DropReportInterval and only when the count moved.
//
// SendPacket may be called from any one thread (the event loop) while the
// reader reads; it never waits for a read. Close may be called from any
// thread, any number of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "packet/parse.h"

namespace tallowgate::packet {

struct CaptureConfig {
  std::string Interface;  // network interface to capture on
  // Largest number of bytes kept of each frame; 0 or less: the largest
  // relayable frame on the interface (SnaplenForMtu of its MTU).
  int32_t Snaplen = 0;
  // Frames the kernel ring holds (pcap_set_buffer_size of RingBytes for
  // slots of the smaller of Snaplen and kRingSlotSnaplen); 0 or less leaves
  // libpcap's default buffer.
  int32_t RingFrames = 0;
  bool Promisc = false;
  // Longest wait of one read for traffic; libpcap takes whole milliseconds
  // and a non-zero value below 1 ms counts as 1 ms.
  std::chrono::nanoseconds Timeout{0};
  std::string BPFFilter;  // libpcap filter language; empty installs no filter
  // Shortest time between two warnings about frames the kernel dropped.
  std::chrono::nanoseconds DropReportInterval = std::chrono::seconds(10);
};

// An Ethernet header and two VLAN tags around an IP packet of the MTU.
inline constexpr int32_t kFrameOverhead = 14 + 2 * 4;
constexpr int32_t SnaplenForMtu(int mtu) { return mtu + kFrameOverhead; }

// The longest frame a slot of the ring holds: a frame of an Ethernet MTU
// with two VLAN tags, which every DHCP message an ordinary client sends
// fits. Longer frames pass by the socket's receive queue.
inline constexpr int32_t kRingSlotSnaplen = SnaplenForMtu(1500);

// Bytes of libpcap buffer that hold frames slots of snaplen bytes. In
// immediate mode (TPACKET_V2) a slot is the snapshot plus about 70 bytes of
// packet header, rounded to 16; 80 keeps the slot count at or above frames.
constexpr int64_t RingBytes(int32_t snaplen, int32_t frames) {
  return static_cast<int64_t>(frames) * ((static_cast<int64_t>(snaplen) + 80 + 15) / 16 * 16);
}

inline constexpr int32_t kDefaultRingFrames = 2048;

// Passes frames with one or two VLAN tags followed by UDP to or from port 67
// or 68, or IPv6 UDP to or from port 546 or 547. Untagged frames never pass.
inline constexpr const char* kCaptureFilter =
    "vlan and (((udp and (port 67 or port 68)) or (ip6 and udp and (port 546 or port 547))) or "
    "(vlan and ((udp and (port 67 or port 68)) or (ip6 and udp and (port 546 or port 547)))))";

// Snaplen from the interface's MTU, a ring of kDefaultRingFrames,
// promiscuous, 1 s time-out, kCaptureFilter.
CaptureConfig DefaultCaptureConfig(std::string iface);

// Injects complete Ethernet frames; what the server-to-client paths need of
// a capture, so they can run against a fake in tests.
class FrameSender {
 public:
  virtual ~FrameSender();
  // Sends frame (non-empty, without frame check sequence) unchanged.
  virtual Status SendPacket(std::span<const uint8_t> frame) = 0;
  // Sends frames in order, each as SendPacket would: one outcome each, the
  // same as SendPacket's for that frame alone, in outcomes (emptied first;
  // its storage is the caller's, kept from turn to turn). This default
  // calls SendPacket for one after the other.
  virtual void SendPackets(std::span<const std::span<const uint8_t>> frames, std::vector<Status>& outcomes);
};

class Capture : public FrameSender {
 public:
  // Closes the capture, stops its threads and joins them. Whoever reads the
  // packet queue must have stopped doing so: the queue dies with the capture.
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Starts reading (once; later calls return the same queue) and returns
  // the packet queue, which lives as long as the capture. The queue is
  // closed when reading ends: when stop is requested (queued packets stay
  // takeable), or after Close once the frames already read are parsed.
  BoundedQueue<std::unique_ptr<VlanTaggedPacket>>& Packets(std::stop_token stop);

  // Reading in the caller's own thread instead of a reader thread, for a
  // caller that waits on several descriptors at once (the event loop):
  // never together with Packets, and from one thread.
  //
  // The capture's descriptor, readable (POLLIN) while frames wait; -1 once
  // the capture is closed.
  int ReadableFd() const;
  enum class ReadStatus { kRead, kError, kEnd };
  struct WaitingRead {
    ReadStatus Status = ReadStatus::kRead;
    // Frames taken from the ring, those that do not parse included: fewer
    // than max means none was left.
    size_t Frames = 0;
  };
  // Parses the frames waiting now, at most max, onto the end of out,
  // without waiting. kError: the read failed (logged, rate limited, as the
  // reader thread does); the caller should rest before the next try.
  // kEnd: the capture is closed. A read that brings frames also reads
  // libpcap's drop counter, at most once per second.
  //
  // A frame is parsed into a packet given back by Recycle when one is
  // there (ParseVlanTaggedUDPInto), else into a new one: a caller that
  // gives back every packet it is done with reads without allocating once
  // the packets' buffers have grown to its frames.
  WaitingRead ReadWaiting(std::vector<std::unique_ptr<VlanTaggedPacket>>& out, int max);
  // Takes back the packets of packets (from ReadWaiting or made anywhere
  // else), leaving it empty, for later reads to parse into; the views into
  // them end here. Keeps as many as one read takes at most and frees the
  // rest. The thread that calls ReadWaiting calls it.
  void Recycle(std::vector<std::unique_ptr<VlanTaggedPacket>>& packets);
  // Reads libpcap's drop counter now and warns as the reader would: after
  // a burst, the last drops are reported without waiting for more frames.
  void CheckDrops();

  // pcap_sendpacket. On failure the error text is libpcap's message alone,
  // without context; after Close it is "capture is closed". The capture stays
  // usable after a failed send.
  Status SendPacket(std::span<const uint8_t> frame) override;
  // The frames leave in one sendmmsg on the capture's socket (as libpcap's
  // send, bound to the interface), as many per call as the kernel takes; a
  // frame the kernel refuses is sent again alone by SendPacket, so its
  // outcome and error text are SendPacket's.
  void SendPackets(std::span<const std::span<const uint8_t>> frames, std::vector<Status>& outcomes) override;

  // Stops reading and closes the libpcap handle. Waits for a read in
  // progress to finish (it is woken at once). The reader then reports the
  // end of the capture and the queues close in turn. A second call does
  // nothing.
  void Close();

  // The settings in effect: Snaplen as resolved from the interface's MTU.
  const CaptureConfig& Config() const;

  // Frames the kernel dropped for this capture since it was opened (ring
  // full), as of the reader's latest look at libpcap's counters (at most
  // about a second old while reading). Any thread.
  uint64_t KernelDrops() const;

 private:
  struct Impl;
  explicit Capture(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Capture>> OpenCapture(const CaptureConfig& config);

  std::unique_ptr<Impl> impl_;
};

// Creates, configures and activates a libpcap handle, then installs the
// filter. A failure names the step (creating, each setting, the ring's
// buffer size, activating, the filter) and, for creation and activation,
// the interface; the cause is libpcap's own message, or its status
// description where libpcap gives only a status (an interface that is
// missing, down or not permitted). Nothing is left open after a failure.
Result<std::unique_ptr<Capture>> OpenCapture(const CaptureConfig& config);

}  // namespace tallowgate::packet
