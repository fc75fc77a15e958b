// The real tallowgate binary as a child of a test, and a fake DHCP server
// in a namespace of its own, for tests that run the whole program in
// namespaces (tests/main/*_netns_test.cpp, *_vlan_test.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tallowgate::testing {

// The relay run as `tallowgate -c config`, its standard output and error
// written to a file. The child inherits the calling thread's network
// namespace. Stop before deleting that namespace or the output's folder:
// destruction stops a running relay too, with SIGTERM.
class RelayProcess {
 public:
  RelayProcess() = default;
  ~RelayProcess() { Stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Empties the file at output (no event of an earlier run is seen) and
  // starts the relay with the configuration file at config, writing there.
  void Start(const std::string& config, const std::string& output);
  // Waits until text shows in the output; the failure carries the output.
  ::testing::AssertionResult Await(std::string_view text, std::chrono::milliseconds timeout) const;
  // Sends signal (SIGKILL ends it with nothing written on the way out) and
  // reaps the relay; nothing when none runs.
  void Stop(int signal = SIGTERM);
  // Everything the relay has written so far (since the last Start).
  std::string Output() const;

 private:
  std::string outputPath_;
  pid_t pid_ = -1;
};

// A UDP socket bound to address:port inside the named namespace (made by
// `ip netns add`), standing in for the DHCP server the relay forwards to.
// The socket stays in that namespace however the caller's thread moves.
class FakeServer {
 public:
  FakeServer() = default;
  ~FakeServer() { Close(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Opens the socket from a thread that enters netns; false when it
  // cannot.
  bool Bind(const std::string& netns, const std::string& address, uint16_t port);
  // Sends datagram to address:port.
  void SendTo(const std::string& address, uint16_t port, const std::vector<uint8_t>& datagram) const;
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace tallowgate::testing
