/*
 * Runs the relay binary as a child process whose stdout and stderr go to a file, and Await polls
 * that file for expected text. FakeServer holds a UDP socket bound inside a named namespace and
 * sends datagrams from it. RelayInNamespaces ties these to a Netns, a second namespace named after
 * it with an "s" suffix, and a scratch directory, and removes all of them in TearDown. Its Start
 * waits for the relay's listening message before a test sends anything.
 */
#include "support/relay_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"

namespace tallowgate::testing {

void RelayProcess::Start(const std::string& config, const std::string& output) {
  outputPath_ = output;
  // Emptying the file before the fork means Await never reads an earlier run's text, even before
  // the child has opened the file.
  std::ofstream(outputPath_, std::ios::trunc);
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1), dup2(out, 2);
    execl(TALLOWGATE_BINARY, TALLOWGATE_BINARY, "-c", config.c_str(), nullptr);
    // This is reached only when execl fails. _exit skips the atexit handlers and stdio buffers
    // that the child copied from the parent.
    _exit(127);
  }
}

::testing::AssertionResult RelayProcess::Await(std::string_view text, std::chrono::milliseconds timeout) const {
  if (Eventually([&] { return Output().find(text) != std::string::npos; }, timeout))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" not in the relay's output:\n" << Output();
}

void RelayProcess::Stop(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  int status;
  // Reaping the child keeps it from lingering as a zombie, and setting pid_ to -1 makes a second
  // Stop do nothing.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string RelayProcess::Output() const {
  std::ifstream in(outputPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

sockaddr_in Inet(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

bool FakeServer::Bind(const std::string& netns, const std::string& address, uint16_t port) {
  Close();
  // setns moves only the calling thread; a socket keeps the namespace it
  // was opened in, so a short-lived thread opens it there.
  std::thread([&] {
    int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    // Close left fd_ at -1, so a failed open or setns makes Bind return false.
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = Inet(address, port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) close(fd_), fd_ = -1;
  }).join();
  return fd_ >= 0;
}

void FakeServer::SendTo(const std::string& address, uint16_t port, const std::vector<uint8_t>& datagram) const {
  const sockaddr_in to = Inet(address, port);
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void FakeServer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RelayInNamespaces::MakeNamespaces() {
  ns_ = std::make_unique<Netns>();
  ASSERT_TRUE(ns_->Ok());
  srv_ = ns_->Name() + "s";
  dir_ = "/tmp/" + ns_->Name();
  ASSERT_EQ(Sh("mkdir -p " + dir_ + " && ip netns add " + srv_), 0);
}

void RelayInNamespaces::TearDown() {
  Stop();
  server_.Close();
  if (!srv_.empty()) Sh("ip netns del " + srv_ + " 2>/dev/null");
  if (!dir_.empty()) Sh("rm -rf " + dir_);
}

void RelayInNamespaces::Start() {
  relay_.Start(config_, dir_ + "/out");
  ASSERT_TRUE(relay_.Await("Listening for packets", patience_));
}

void RelayInNamespaces::SendToRelay(const std::vector<uint8_t>& datagram) const {
  server_.SendTo("10.97.0.2", 67, datagram);
}

}  // namespace tallowgate::testing
