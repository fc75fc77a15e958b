// The real tallowgate binary as a child of a test, and a fake DHCP server
// in a namespace of its own, for tests that run the whole program in
// namespaces (tests/main/*_netns_test.cpp, *_vlan_test.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"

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

// A fixture for the relay binary between namespaces: the test's namespace
// (the relay's), the server's namespace (srv_, the test's name and "s"),
// and a scratch folder dir_ (/tmp/ and the test's name) for the relay's
// configuration, output and files. A subclass's SetUp calls
// MakeNamespaces, links the two with up1 10.97.0.2 (the relay's side) and
// up0 10.97.0.1, binds server_ to 10.97.0.1:67 in srv_ and writes config_.
class RelayInNamespaces : public ::testing::Test {
 protected:
  // patience bounds the wait for the relay to listen.
  explicit RelayInNamespaces(std::chrono::milliseconds patience) : patience_(patience) {}

  // Enters a fresh namespace and makes srv_ and dir_; a fatal failure when
  // it cannot.
  void MakeNamespaces();
  // Stops the relay, closes the server, deletes srv_ and dir_.
  void TearDown() override;
  // Starts the relay with config_ and waits until it listens for packets.
  void Start();
  // Ends the relay: SIGKILL (nothing written on the way out) or SIGTERM.
  void Stop(int signal = SIGTERM) { relay_.Stop(signal); }
  std::string Out() const { return relay_.Output(); }
  // Sends datagram as the server to the relay (10.97.0.2:67).
  void SendToRelay(const std::vector<uint8_t>& datagram) const;

  std::unique_ptr<Netns> ns_;
  std::string srv_, dir_, config_;
  FakeServer server_;
  RelayProcess relay_;

 private:
  std::chrono::milliseconds patience_;
};

}  // namespace tallowgate::testing
