// tallowgate: DHCPv4/DHCPv6 relay agent for customers on QinQ VLANs.
//
// The road to the loop: main blocks the signals, the command line picks the
// command, and the root command's action is relay::Run (relay/run.h), which
// loads the file and hands over to StartRelay (relay/start.h), which runs
// the event loop until shutdown and joins every task it started on its way
// back.
//
// The one deliberate non-join: main ends with _Exit once the command has
// run. Two threads may still be alive then, by design: the log sink's
// (process-wide, never stopped, so that any thread can log until the very
// end) and a SIGHUP reload stuck in its loader past its bound (a file on a
// hung mount, process/reload.h). Returning from main would destroy static
// objects under them; _Exit leaves after the logged lines (within
// log::kExitFlushBound) and both standard streams are flushed.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/nonblock.h"
#include "process/signals.h"
#include "relay/check.h"
#include "relay/routes_command.h"
#include "relay/run.h"

#ifndef TALLOWGATE_VERSION
#error "TALLOWGATE_VERSION must be defined by the build"
#endif

namespace {

// Ends the process once the command has run, without destroying static
// objects (see the top of this file): the logged lines and both standard
// streams are flushed, then the process leaves at once.
[[noreturn]] void Exit(int status) {
  tallowgate::log::Flush(tallowgate::log::kExitFlushBound);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallowgate;
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the tasks that wait for them.
  process::BlockShutdownAndReloadSignals();
  log::InitConsole();

  std::string configFile;
  cli::Command root("tallowgate", "DHCP relay agent for customer VLAN networks",
                    "tallowgate is a custom DHCPv4 and DHCPv6 relay agent that creates\n"
                    "and manages routes to VLAN networks by relaying DHCP messages between\n"
                    "clients on customer VLANs and centralized DHCP servers.");
  root.StringFlag(&configFile, "config", 'c', "", "Path to configuration file (required)");
  if (Status st = root.MarkFlagRequired("config"); !st)
    log::AtFatal().Err(st.error()).Msg("Failed to mark flag as required");
  root.SetAction([&configFile](const cli::Invocation&) { return relay::Run(configFile); });

  auto version = std::make_unique<cli::Command>("version", "Print version information");
  version->SetAction([](const cli::Invocation& inv) -> Status {
    inv.Out << "tallowgate " << TALLOWGATE_VERSION << "\n";
    return {};
  });
  root.AddCommand(std::move(version));

  std::string checkFile;
  auto check = std::make_unique<cli::Command>(
      "check", "Check a configuration file and print what the relay would run with",
      "Loads the configuration file and builds both giaddr indexes exactly as start-up does,\n"
      "then prints the servers, the downstream interfaces, the customer VLANs of every giaddr\n"
      "and the logging settings. Opens no socket and no capture and needs no privilege.\n"
      "Exits with status 0 when the relay would start with the file, and with 1 and the\n"
      "error start-up would print otherwise.");
  check->StringFlag(&checkFile, "config", 'c', "", "Path to configuration file (required)");
  if (Status st = check->MarkFlagRequired("config"); !st)
    log::AtFatal().Err(st.error()).Msg("Failed to mark flag as required");
  check->SetSilenceUsage(true);
  check->SetAction([&checkFile](const cli::Invocation& inv) { return relay::Check(checkFile, inv.Out); });
  root.AddCommand(std::move(check));

  std::string routesFile;
  bool routesJSON = false;
  auto routes = std::make_unique<cli::Command>(
      "routes", "List the routes the state file holds and whether the kernel holds them",
      "Reads routes.state_file of the configuration file and lists the routes the relay recorded\n"
      "there, one line per route: prefix, customer link, downstream interface, customer VLAN,\n"
      "gateway, time left until the route expires, and whether the kernel holds it now (a route\n"
      "of the relay's protocol to that prefix through that customer link). With --json, an array\n"
      "of objects with the fields prefix, link, interface, vlan, gateway, expires_in and in_kernel.\n"
      "Changes nothing and needs no privilege beyond reading the state file.");
  routes->StringFlag(&routesFile, "config", 'c', "", "Path to configuration file (required)");
  if (Status st = routes->MarkFlagRequired("config"); !st)
    log::AtFatal().Err(st.error()).Msg("Failed to mark flag as required");
  routes->BoolFlag(&routesJSON, "json", 0, false, "Print a JSON array instead of a table");
  routes->SetSilenceUsage(true);
  routes->SetAction([&routesFile, &routesJSON](const cli::Invocation& inv) {
    return relay::ListRoutesCommand(routesFile, routesJSON, inv.Out, inv.Err);
  });
  root.AddCommand(std::move(routes));

  const std::vector<std::string> args(argv + 1, argv + argc);
  Exit(root.Execute(args, std::cout, std::cerr));
}
