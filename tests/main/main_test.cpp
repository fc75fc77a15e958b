// The built program, run as a user would: arguments in; standard output,
// standard error and exit status out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

// Runs the built tallowgate binary as a child process and checks its standard output, standard
// error and exit status for version and help text, command-line and configuration errors, the
// check and routes subcommands, and the shell completion scripts. Spawn does all the process work:
// it feeds /dev/null to standard input, pipes standard output and standard error back, copies
// environ into the child with NO_COLOR=1 forced, drains both pipes with poll under a 30-second
// deadline and folds the wait status into one number. MainTest gives each test a fresh temporary
// directory, where Write puts configuration files and scripts, and TearDown removes it. Some tests
// run the binary under setpriv or through bash, zsh or fish, and skip themselves when those
// programs are absent or the test is not run as root.
extern char** environ;

#include "relay/route_state.h"

namespace {

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Result of one run; status keeps -1 only when the spawn itself fails, otherwise it is the exit
// code or 128 plus the signal number, so a run killed at the deadline with SIGKILL reads as 137.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs program with args and no standard input; kills it after 30 s so a
// hang fails the test instead of stalling the run.
Outcome Spawn(const std::string& program, const std::vector<std::string>& args) {
  // O_CLOEXEC closes every pipe end in the child at exec, so only the dup2 copies on descriptors 1
  // and 2 survive there and the child holds no read end of its own pipes.
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With standard input on /dev/null, a program that reads input gets end-of-file at once instead
  // of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // argv[0] is the program path; posix_spawn wants non-const char pointers, and the strings stay
  // owned by program and args, which outlive the call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // NO_COLOR=1 goes first and any inherited NO_COLOR entry is dropped, so the child sees exactly
  // one, with value 1, whatever the parent's environment holds.
  std::vector<std::string> envStore{"NO_COLOR=1"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("NO_COLOR=")) envStore.emplace_back(*e);
  // envp points into the strings held by envStore, so envStore must not grow or change until
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends here; while it holds one, read never returns 0 on that
  // pipe and the loop below would run until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  // On a failed spawn no child exists to wait for, so both read ends are closed and the Outcome
  // goes back with status -1 and empty text.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << program << ": " << strerror(rc);
    close(outPipe[0]);
    close(errPipe[0]);
    return o;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both pipes are polled together so a child that fills one pipe while the test is blocked
  // reading the other cannot deadlock the run.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  // open counts the pipes not yet at end-of-file or error; the loop ends when both are closed.
  int open = 2;
  while (open > 0) {
    // The time left is recomputed on every pass, so the whole wait stays within 30 s however many
    // times poll wakes up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the kill the loop breaks with pipes possibly still open; they are closed below and
    // waitpid then reaps the killed child.
    if (left.count() <= 0) {
      ADD_FAILURE() << program << " did not finish; killed";
      kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll just goes round again; any other poll failure stops reading and falls
    // through to the close and wait.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      // Closed entries have fd -1, which poll ignores; POLLHUP or POLLERR still leads to a read,
      // which then returns 0 or -1 and closes the entry.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // At most 4096 bytes are taken per wakeup, so larger output arrives over several passes.
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else {
        // End-of-file and read errors are handled alike: the pipe is closed, marked -1 so poll
        // skips it, and no longer counted as open.
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  // Only pipes left open by a timeout or a poll failure reach this close; the others are already
  // -1.
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A normal exit gives its code; a signal gives 128 plus its number, so the two can be told apart
  // in the assertions.
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

// Runs the binary under test, whose path TALLOWGATE_BINARY is fixed at build time, with the given
// arguments.
Outcome Program(const std::vector<std::string>& args) { return Spawn(TALLOWGATE_BINARY, args); }

class MainTest : public ::testing::Test {
 protected:
  // The directory name carries the process id and the test name, so for example
  // tallowgate-main-1234-VersionAndHelp is never shared with another run or another test.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tallowgate-main-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // remove_all deletes everything a test wrote there, including the fish bin directory and its
  // symlink.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates or truncates dir_/name and returns the full path for use with -c; the temporary
  // ofstream is flushed and closed at the end of the statement, before the path is used.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

// The first lines of the usage text; tests expect it right after an "Error:" line on start-up
// failures, and never after a check failure.
constexpr const char* kUsageStart = "Usage:\n  tallowgate [flags]\n  tallowgate [command]\n";
// The smallest configuration that loads: the failure cases show that both server_ip and mac are
// required.
constexpr const char* kValid = "server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\n";

// version prints one line and ignores any words after it.
TEST_F(MainTest, VersionAndHelp) {
  auto version = Program({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tallowgate 3.1.1\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(Program({"version", "extra", "words"}).out, "tallowgate 3.1.1\n");

  const std::string help =
      "tallowgate is a custom DHCPv4 and DHCPv6 relay agent that creates\n"
      "and manages routes to VLAN networks by relaying DHCP messages between\n"
      "clients on customer VLANs and centralized DHCP servers.\n\n" +
      std::string(kUsageStart);
  // All three spellings of help must print the same text on standard output and nothing on
  // standard error.
  for (const char* form : {"-h", "--help", "help"}) {
    auto r = Program({form});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.err, "") << form;
    EXPECT_THAT(r.out, StartsWith(help)) << form;
    EXPECT_THAT(r.out, HasSubstr("  -c, --config string   Path to configuration file (required)\n"));
    EXPECT_THAT(r.out, HasSubstr("  -h, --help            help for tallowgate\n"));
    EXPECT_THAT(r.out, HasSubstr("  version     Print version information\n"));
    EXPECT_THAT(r.out, HasSubstr("  help        Help about any command\n"));
    EXPECT_THAT(r.out, HasSubstr("  check       Check a configuration file and print what the relay would run with\n"));
    EXPECT_THAT(r.out, HasSubstr("  routes      List the routes the state file holds and whether the kernel holds them\n"));
  }
  // help followed by a command name prints that command's own help, not the top-level text.
  auto versionHelp = Program({"help", "version"});
  EXPECT_EQ(versionHelp.status, 0);
  EXPECT_THAT(versionHelp.out, StartsWith("Print version information\n\nUsage:\n  tallowgate version [flags]\n"));
}

// Each malformed command line exits 1 with nothing on standard output and the error followed by
// the usage text on standard error.
TEST_F(MainTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "required flag(s) \"config\" not set"},
      {{"--foo"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"-c"}, "flag needs an argument: \"c\" in -c"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"---c", "x"}, "bad flag syntax: ---c"},
  };
  for (const Case& c : cases) {
    auto r = Program(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\n" + kUsageStart)) << r.err;
  }
  // The config path does not exist, yet the error is about the stray word, so the command line is
  // rejected before any file is read, and this error ends with a hint line rather than the usage
  // text.
  auto extra = Program({"-c", "/nonexistent.yaml", "extra"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "Error: unknown command \"extra\" for \"tallowgate\"\nRun 'tallowgate --help' for usage.\n");
  EXPECT_EQ(extra.out, "");
}

// Each case gets past the command line, so the start-up log line appears first, then the error
// with the usage text, exit status 1.
TEST_F(MainTest, StartupFailures) {
  const std::string missing = (dir_ / "missing.yaml").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> errors;  // any of these
  };
  const Case cases[] = {
      {{"-c", missing}, {"failed to load config: reading config file: open " + missing + ": No such file or directory"}},
      {{"--config="}, {"failed to load config: reading config file: open : No such file or directory"}},
      {{"--config=" + Write("nomac.yaml", "server_ip: 192.0.2.1\n")}, {"failed to load config: mac is required"}},
      {{"-c", Write("dup.yaml", std::string(kValid) + "site_id: a\nsite_id: b\n")},
       {"failed to load config: parsing YAML: line 4: mapping key \"site_id\" already defined at line 3"}},
      {{"-c", Write("overlap.yaml", std::string(kValid) +
                                        "downstream_interfaces: [eth1]\n"
                                        "giaddr_map: {192.0.2.1: [custs.5], 192.0.2.2: {vlan_range: [1, 9]}}\n")},
       {"invalid giaddr_map: VLAN custs.5 is mapped to multiple giaddrs: 192.0.2.1 and 192.0.2.2",
        "invalid giaddr_map: VLAN custs.5 is mapped to multiple giaddrs: 192.0.2.2 and 192.0.2.1"}},
      {{"-c", Write("v6.yaml", std::string(kValid) + "giaddr_map_v6: {192.0.2.1: [custs.5]}\n")},
       {"invalid giaddr_map_v6: giaddr_v6 \"192.0.2.1\" must be IPv6"}},
      {{"-c", Write("twice.yaml", "server_ip: [192.0.2.1, 192.0.2.1]\nmac: 02:00:00:00:00:01\n")},
       {"failed to load config: server_ip lists 192.0.2.1 twice"}},
      {{"-c", Write("listen.yaml", std::string(kValid) + "metrics_listen: 9267\n")},
       {"failed to load config: parsing YAML: invalid metrics_listen \"9267\": expected address:port"}},
  };
  for (const Case& c : cases) {
    auto r = Program(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Starting tallowgate"));
    // matched is set if any one of the allowed messages appears; the overlap case lists both
    // giaddr orders because either may be reported first.
    bool matched = false;
    for (const std::string& e : c.errors) matched |= r.err.find("Error: " + e + "\n" + kUsageStart) != std::string::npos;
    EXPECT_TRUE(matched) << r.err;
    // The usage text ends with its help hint followed by a blank line.
    EXPECT_THAT(r.err, EndsWith("more information about a command.\n\n"));
  }
}

// Exit status 0, no "Error:" on standard error and the log on standard output.
TEST_F(MainTest, NoDownstreamInterfacesExitsCleanly) {
  // Valid maps, no interfaces: nothing is opened and the process succeeds.
  auto r = Program({"-c", Write("empty.yaml", std::string(kValid) + "giaddr_map: {192.0.2.1: [custs.5]}\n")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Starting tallowgate"));
  EXPECT_THAT(r.err, Not(HasSubstr("Error:")));
  // After the configuration is loaded the log goes to standard output.
  EXPECT_THAT(r.out, HasSubstr("No downstream interfaces specified, exiting"));

  // With the JSON log format the indexes are logged as fields; no giaddr_map is given here, so
  // giaddr_count is 0.
  auto json = Program({"-c", Write("json.yaml", std::string(kValid) + "debug: {level: info, format: json}\n")});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"giaddr_count\":0"));
  EXPECT_THAT(json.out, HasSubstr("\"message\":\"GIADDR indexes built\""));
  // One server reads as a plain address; several as a list.
  EXPECT_THAT(json.out, HasSubstr("\"server_ip\":\"192.0.2.1\",\"server_ipv6\":\"ff02::1:2\""));
  // Two servers per family are logged as JSON arrays instead of the single-string form above.
  auto several = Program({"-c", Write("several.yaml", "server_ip: [192.0.2.1, 192.0.2.2]\n"
                                                      "server_ipv6: [2001:db8::1, 2001:db8::2]\n"
                                                      "mac: 02:00:00:00:00:01\ndebug: {level: info, format: json}\n")});
  EXPECT_EQ(several.status, 0) << several.err;
  EXPECT_THAT(several.out, HasSubstr("\"server_ip\":[\"192.0.2.1\",\"192.0.2.2\"],"
                                     "\"server_ipv6\":[\"2001:db8::1\",\"2001:db8::2\"]"));
}

// "check" on the commented example: the summary comes from the built
// indexes (runs of VLANs, one line per giaddr), nothing is logged.
TEST_F(MainTest, CheckPrintsWhatTheRelayWouldRunWith) {
  // TALLOWGATE_SOURCE_DIR comes from the build; the expected text shows the merged runs, e.g.
  // custs.101 and custs.102 under one giaddr print as custs.101-102.
  const std::string example = TALLOWGATE_SOURCE_DIR "/dist/tallowgate.example.yaml";
  auto r = Program({"check", "-c", example});
  EXPECT_EQ(r.status, 0) << r.err;
  // check prints only its summary, on standard output, and nothing on standard error.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Configuration " + example + " is valid.\n"
                   "DHCPv4 server: 10.99.0.1 port 67\n"
                   "DHCPv6 server: 2001:db8:ff::1 port 547\n"
                   "Reply source MAC: 02:7a:00:00:00:01\n"
                   "Site ID: pop-north-1\n"
                   "Downstream interfaces: eth1, eth2\n"
                   "Customer link MTUs: custs.O 1500, custs.O.I 1500\n"
                   "Outer VLAN protocol: 802.1Q (default)\n"
                   "IPv4 giaddrs (103 customer VLANs):\n"
                   "  10.100.0.1: custs.100\n"
                   "  10.101.0.1: custs.101-102\n"
                   "  198.51.100.1: custs.200-299\n"
                   "IPv6 giaddrs (103 customer VLANs):\n"
                   "  2001:db8:100::1: custs.100\n"
                   "  2001:db8:101::1: custs.101-102\n"
                   "  2001:db8:200::1: custs.200-299\n"
                   "Logging: filter \"info,tallowgate/dhcpv4/relay=debug\", console layout, timestamps on, "
                   "file locations off\n"
                   "Metrics: off\n"
                   "Routes: protocol 200, removed 60 s after their lease ends or on release, not recorded\n");

  // The smallest valid file: defaults, no interfaces, empty indexes.
  auto minimal = Program({"check", "--config", Write("min.yaml", kValid)});
  EXPECT_EQ(minimal.status, 0) << minimal.err;
  EXPECT_THAT(minimal.out, HasSubstr("DHCPv6 server: ff02::1:2 port 547\nReply source MAC: 02:00:00:00:00:01\n"
                                     "Site ID: (empty)\n"
                                     "Downstream interfaces: none (the relay would exit at once)\n"));
  EXPECT_THAT(minimal.out, HasSubstr("IPv4 giaddrs (0 customer VLANs): none\nIPv6 giaddrs (0 customer VLANs): none\n"
                                     "Logging: filter \"warn\", console layout, timestamps on, file locations off\n"));

  auto several = Program({"check", "-c", Write("several.yaml", "server_ip: [192.0.2.1, 192.0.2.2]\n"
                                                               "server_ipv6: [2001:db8::1, 2001:db8::2]\n"
                                                               "mac: 02:00:00:00:00:01\n"
                                                               "metrics_listen: 127.0.0.1:9267\n"
                                                               "outer_vlan_protocol: 802.1ad\n")});
  EXPECT_EQ(several.status, 0) << several.err;
  EXPECT_THAT(several.out, HasSubstr("Outer VLAN protocol: 802.1ad\n"));
  EXPECT_THAT(several.out, HasSubstr("DHCPv4 servers: 192.0.2.1, 192.0.2.2 port 67\n"
                                     "DHCPv6 servers: 2001:db8::1, 2001:db8::2 port 547\n"));
  EXPECT_THAT(several.out, HasSubstr("Metrics: GET /metrics on 127.0.0.1:9267\n"));

  // The state file path is printed back in the Routes line, so the test knows the exact text to
  // expect.
  const std::string stateFile = (dir_ / "routes").string();
  auto routes = Program({"check", "-c", Write("routes.yaml", std::string(kValid) + "routes: {protocol: 200, expire: "
                                                                                  "true, grace: 30, state_file: " +
                                                                                  stateFile + "}\n")});
  EXPECT_EQ(routes.status, 0) << routes.err;
  EXPECT_THAT(routes.out, HasSubstr("Routes: protocol 200, removed 30 s after their lease ends or on release, "
                                    "recorded in " + stateFile + "\n"));
  // A protocol with no expire setting reads as routes never removed.
  auto kept = Program({"check", "-c", Write("kept.yaml", std::string(kValid) + "routes: {protocol: 200}\n")});
  EXPECT_THAT(kept.out, HasSubstr("Routes: protocol 200, never removed, not recorded\n"));

  // An IPv6 listener is served as well as an IPv4 one.
  auto ipv6 = Program({"check", "-c", Write("ipv6.yaml", std::string(kValid) + "metrics_listen: '[::1]:9267'\n")});
  EXPECT_EQ(ipv6.status, 0) << ipv6.err;
  EXPECT_THAT(ipv6.out, HasSubstr("Metrics: GET /metrics on [::1]:9267\n"));
}

// Every class of load error: check prints exactly the error line that
// start-up prints (without the usage text) and exits 1.
TEST_F(MainTest, CheckFailsAsStartupWould) {
  // This path is never written, so the "unreadable" case, whose yaml is empty, points at a file
  // that does not exist.
  const std::string missing = (dir_ / "missing.yaml").string();
  struct Case {
    std::string name, yaml;  // yaml empty: the file does not exist
    std::string error;       // the start of the error text
  };
  const std::string ifaces = "downstream_interfaces: [tgcheck0]\n";
  std::vector<Case> cases = {
      {"unreadable", "", "failed to load config: reading config file: open "},
      {"syntax", "server_ip: [192.0.2.1\n", "failed to load config: parsing YAML: "},
      {"duplicate_key", std::string(kValid) + "mac: 02:00:00:00:00:02\n",
       "failed to load config: parsing YAML: line 3: mapping key \"mac\" already defined"},
      {"bad_value", "server_ip: 192.0.2.1\nmac: 02:00:5e-10:00:01\n",
       "failed to load config: parsing YAML: invalid MAC address \"02:00:5e-10:00:01\""},
      {"vlan_spec", std::string(kValid) + "giaddr_map: {192.0.2.1: {vlan_range: [9, 1]}}\n",
       "failed to load config: parsing YAML: invalid VLAN range: start (9) > end (1)"},
      {"debug", std::string(kValid) + "debug: [info]\n",
       "failed to load config: parsing YAML: debug must be boolean or object, got 2"},
      {"required", "mac: 02:00:00:00:00:01\n", "failed to load config: server_ip is required"},
      {"family", "server_ip: 2001:db8::1\nmac: 02:00:00:00:00:01\n",
       "failed to load config: server_ip must be an IPv4 address"},
      {"giaddr_v4", std::string(kValid) + ifaces + "giaddr_map: {192.0.2.1: [custs.5, custs.5]}\n",
       "invalid giaddr_map: VLAN custs.5 is mapped to multiple giaddrs: 192.0.2.1 and 192.0.2.1"},
      {"giaddr_v6", std::string(kValid) + ifaces + "giaddr_map_v6: {192.0.2.1: [custs.5]}\n",
       "invalid giaddr_map_v6: giaddr_v6 \"192.0.2.1\" must be IPv6"},
      {"outer_vlan_protocol", std::string(kValid) + "outer_vlan_protocol: 802.1AD\n",
       "failed to load config: parsing YAML: invalid outer_vlan_protocol \"802.1AD\": expected \"802.1Q\" or "
       "\"802.1ad\""},
      {"routes_key", std::string(kValid) + "routes: {protocol: 200, expires: true}\n",
       "failed to load config: parsing YAML: line 3: unknown key \"expires\" in routes"},
      {"routes_protocol", std::string(kValid) + "routes: {protocol: 4}\n",
       "failed to load config: parsing YAML: invalid routes.protocol: protocol 4 (static) is reserved by the kernel"},
      {"routes_expire", std::string(kValid) + "routes: {expire: true}\n",
       "failed to load config: routes.expire needs a routes.protocol of the relay's own"},
      // The HTTP server starts last; what it is sure to refuse fails at load.
      {"metrics_port", std::string(kValid) + ifaces + "metrics_listen: 127.0.0.1:80\n",
       "failed to load config: invalid metrics_listen \"127.0.0.1:80\": port 80 is below 1024, and the relay gives up "
       "CAP_NET_BIND_SERVICE before it serves metrics; use a port from 1024 up"},
  };
  for (const Case& c : cases) {
    // Each case writes its own file named after the case, except the unreadable one, which uses
    // the missing path.
    const std::string path = c.yaml.empty() ? missing : Write(c.name + ".yaml", c.yaml);
    auto checked = Program({"check", "-c", path});
    EXPECT_EQ(checked.status, 1) << c.name;
    EXPECT_EQ(checked.out, "") << c.name;
    EXPECT_THAT(checked.err, StartsWith("Error: " + c.error)) << c.name;
    // One line, no usage text: the error is all there is to read.
    EXPECT_EQ(std::count(checked.err.begin(), checked.err.end(), '\n'), 1) << checked.err;

    // The same file at start-up must also exit 1, and its standard error must contain check's
    // whole error line, so both paths report identical text.
    auto started = Program({"-c", path});
    EXPECT_EQ(started.status, 1) << c.name;
    EXPECT_THAT(started.err, HasSubstr(checked.err)) << c.name;
  }
}

// check touches nothing that needs a privilege: as nobody, with no
// capability at all, a valid file passes.
TEST_F(MainTest, CheckNeedsNoPrivilege) {
  // Changing uid with setpriv needs root, so the test only runs as root and only when setpriv is
  // at that fixed path.
  if (geteuid() != 0) GTEST_SKIP() << "already unprivileged";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // Others get read and search on dir_ so the process running as uid 65534 can reach and read the
  // file written here.
  std::filesystem::permissions(dir_, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const std::string path = Write("unprivileged.yaml", std::string(kValid) + "downstream_interfaces: [eth0]\n");
  auto r = Spawn("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                                      "--bounding-set=-all", TALLOWGATE_BINARY, "check", "-c", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Downstream interfaces: eth0\n"));
}

// routes reads the state file and dumps the kernel's routes, which needs
// no privilege: as nobody, with no capability at all, it lists the file.
TEST_F(MainTest, RoutesNeedsNoPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "already unprivileged";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  std::filesystem::permissions(dir_, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // The state file is built from the library's header constant and FormatRoutePut for one /32
  // route on eth1 tagged 100 and 200, which routes shows as link custs.100.200 and vlan 100.200.
  tallowgate::relay::RouteRecord record;
  record.Prefix = *tallowgate::IPAddr::Parse("192.0.2.77");
  record.PrefixLen = 32;
  record.Interface = "eth1";
  record.Tag = {100, 200};
  const std::string state = Write("routes", std::string(tallowgate::relay::kRouteStateHeader) + "\n" +
                                                tallowgate::relay::FormatRoutePut(record));
  const std::string path = Write("routes.yaml", std::string(kValid) + "routes: {protocol: 254, expire: true, "
                                                                      "state_file: " + state + "}\n");
  auto r = Spawn("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                                      "--bounding-set=-all", TALLOWGATE_BINARY, "routes", "-c", path, "--json"});
  // With --json each route is one object; this address is expected to be absent from the kernel,
  // so in_kernel is false and gateway and expires_in are null.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "[\n  {\"prefix\":\"192.0.2.77/32\",\"link\":\"custs.100.200\",\"interface\":\"eth1\","
                   "\"vlan\":\"100.200\",\"gateway\":null,\"expires_in\":null,\"in_kernel\":false}\n]\n");

  // Without --json the same file lists as a table row of prefix, link and interface.
  auto table = Program({"routes", "-c", path});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("192.0.2.77/32  custs.100.200  eth1"));
  // A configuration with no routes.state_file cannot be listed: exit 1 and one error line naming
  // the config path.
  auto without = Program({"routes", "-c", Write("plain.yaml", kValid)});
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.err, "Error: " + dir_.string() + "/plain.yaml sets no routes.state_file: the relay records no routes\n");
}

// The bash script, sourced into a real bash, asked for completions the way
// bash asks on <TAB>.
TEST_F(MainTest, BashCompletion) {
  // The completion script comes from the binary itself and is written to a file for bash to
  // source.
  auto script = Program({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  const std::string scriptPath = Write("tallowgate.bash", script.out);
  Write("conf.yaml", kValid);
  // Builds one bash command: COMP_WORDS holds the binary and each word single-quoted, COMP_CWORD
  // indexes the last word, so words {"routes", "--"} give COMP_CWORD=2 pointing at "--"; COMPREPLY
  // is then printed one entry per line. Words must not contain a single quote.
  const auto complete = [&](const std::vector<std::string>& words) {
    std::string line = "source '" + scriptPath + "'; COMP_WORDS=('" TALLOWGATE_BINARY "'";
    for (const std::string& w : words) line += " '" + w + "'";
    line += "); COMP_CWORD=" + std::to_string(words.size()) + "; _tallowgate_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto r = Spawn("/bin/bash", {"--norc", "-c", line});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // An empty word lists every command, in alphabetical order.
  EXPECT_EQ(complete({""}), "check\ncompletion\nhelp\nroutes\nversion\n");
  EXPECT_EQ(complete({"routes", "--"}), "--config\n--help\n--json\n");
  EXPECT_EQ(complete({"check", "--"}), "--config\n--help\n");
  // After -c the word is completed as a file path, finding the conf.yaml written above.
  EXPECT_EQ(complete({"check", "-c", dir_.string() + "/con"}), dir_.string() + "/conf.yaml\n");
  EXPECT_EQ(complete({"ver"}), "version\n");
  EXPECT_EQ(complete({"--"}), "--config\n--help\n");
  EXPECT_EQ(complete({"-c", dir_.string() + "/con"}), dir_.string() + "/conf.yaml\n");
  EXPECT_EQ(complete({"help", "v"}), "version\n");
  EXPECT_EQ(complete({"completion", "f"}), "fish\n");
  // No candidates: printf with an empty array still prints its format once, giving a single empty
  // line.
  EXPECT_EQ(complete({"version", "x"}), "\n");
}

// zsh and fish, when installed: the scripts asked the way each shell asks.
TEST_F(MainTest, ZshAndFishCompletion) {
  // Each shell is looked for only at its fixed path; either one alone is enough to run its half.
  const bool zsh = access("/usr/bin/zsh", X_OK) == 0, fish = access("/usr/bin/fish", X_OK) == 0;
  if (!zsh && !fish) GTEST_SKIP() << "neither zsh nor fish is installed";
  if (zsh) {
    const std::string script = Write("tallowgate.zsh", Program({"completion", "zsh"}).out);
    // compadd and _files exist only inside a completion widget: stand-ins
    // print what the function offers.
    const std::string line =
        "compdef() {}; source '" + script + "'; "
        "compadd() { while [[ $1 == -* && $1 != -- ]]; do shift; done; [[ $1 == -- ]] && shift; print -l -- \"$@\"; }; "
        "_files() { print FILES; }; "
        "words=('" TALLOWGATE_BINARY "' ver); CURRENT=2; _tallowgate; "
        "words=('" TALLOWGATE_BINARY "' -c ''); CURRENT=3; _tallowgate; "
        "words=('" TALLOWGATE_BINARY "' --); CURRENT=2; _tallowgate";
    // -f skips the user's startup files; the three queries should print a command, FILES for the
    // -c value, then the two long flags, in that order.
    auto r = Spawn("/usr/bin/zsh", {"-f", "-c", line});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version\nFILES\n--config\n--help\n");
  }
  if (fish) {
    const std::string script = Write("tallowgate.fish", Program({"completion", "fish"}).out);
    // fish completes by command name, so a symlink called tallowgate is made in a private bin
    // directory that is put first on PATH.
    const std::string bin = (dir_ / "bin").string();
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(TALLOWGATE_BINARY, bin + "/tallowgate");
    Write("conf.yaml", kValid);
    const std::string line = "set -x PATH '" + bin + "' $PATH; source '" + script + "'; " +
                             "complete -C'tallowgate ver'; complete -C'tallowgate help co'; " +
                             "complete -C'tallowgate -c " + dir_.string() + "/con'";
    auto r = Spawn("/usr/bin/fish", {"--no-config", "-c", line});
    EXPECT_EQ(r.status, 0) << r.err;
    // One line per query: the command, the help topic, then the config file path.
    EXPECT_EQ(r.out, "version\ncompletion\n" + dir_.string() + "/conf.yaml\n");
  }
}

// No PowerShell is run; the script is only checked for the completer registration and the
// __complete text.
TEST_F(MainTest, PowerShellScript) {
  auto r = Program({"completion", "powershell"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Register-ArgumentCompleter -CommandName 'tallowgate' -Native"));
  EXPECT_THAT(r.out, HasSubstr("__complete"));
}

}  // namespace
