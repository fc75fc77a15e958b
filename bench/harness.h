// What the namespace harnesses (relay_throughput, route_hold) share: shell
// commands, pinning, and a scheduling session of a process's own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tallowgate::bench {

// The harness's own threads run on this CPU, the contender on the other.
inline constexpr int kHarnessCpu = 0;
inline constexpr int kContenderCpu = 1;

// Runs command through the shell; its exit status, or -1 when it did not
// exit.
inline int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Pins the calling thread, and every thread it makes from here on, to cpu.
inline void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// With autogroup scheduling (the default) CFS shares a CPU first among
// sessions, then among the threads of each; a session's share on one CPU
// shrinks with its load on the other CPUs. A contender in the harness's
// session would get more of CPU 1 the more threads it has. Each contender,
// and the harness, therefore runs in a session of its own, raised to nice
// -20 so that other work on a shared machine takes little from it.
inline void OwnSchedulingGroup() {
  setsid();
  int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = write(fd, "-20", 3);
    close(fd);
  }
  setpriority(PRIO_PROCESS, 0, -20);
}

}  // namespace tallowgate::bench
