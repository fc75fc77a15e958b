/*
 * Blocks the shutdown and reload signals and waits for them through a signalfd, polled together
 * with an eventfd that serves as the wake-up. Wait reports the signal number it reads, or 0 once
 * the eventfd has been written. SignalTask's thread waits once and, on a signal, requests stop on
 * the stop_source. A stop_callback wakes the watch when ctx is stopped by anyone else. The
 * destructor drops that callback, wakes the watch and joins the thread.
 */
#include "process/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "log/log.h"

namespace tallowgate::process {

void BlockShutdownAndReloadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The result is ignored: SIG_BLOCK with a valid set gives pthread_sigmask no reason to fail.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Open(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Non-blocking, so that a read after poll finds the signal already gone returns EAGAIN instead
  // of hanging.
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Fail(Error::FromErrno(errno).Wrap("creating signalfd"));
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    const int e = errno;
    // On failure the signalfd is closed before returning, so a failed Open leaves no descriptor
    // open.
    close(sfd);
    return Fail(Error::FromErrno(e).Wrap("creating eventfd"));
  }
  return std::unique_ptr<SignalWatch>(new SignalWatch(sfd, efd));
}

SignalWatch::~SignalWatch() {
  close(sfd_);
  close(efd_);
}

int SignalWatch::Wait() {
  while (true) {
    pollfd fds[2] = {{efd_, POLLIN, 0}, {sfd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Returning 0 makes callers end their loops just as they would after Wake.
      return 0;  // cannot wait any more: behave as woken
    }
    // The eventfd is never read, so once it has been written it stays readable and every later
    // Wait returns 0.
    if (fds[0].revents) return 0;
    if (fds[1].revents) {
      signalfd_siginfo info;
      const ssize_t n = read(sfd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      // EAGAIN: another reader took it first; wait again.
    }
  }
}

void SignalWatch::Wake() {
  const uint64_t one = 1;
  // The eventfd counter saturates far beyond any number of wake-ups.
  (void)!write(efd_, &one, sizeof one);
}

SignalTask::~SignalTask() {
  onStop_.reset();
  watch_->Wake();
  thread_.join();
}

Result<std::unique_ptr<SignalTask>> WatchShutdownSignals(std::stop_source ctx) {
  auto watch = SignalWatch::Open({SIGINT, SIGTERM});
  if (!watch) return WrapErr(watch, "watching shutdown signals");
  auto task = std::unique_ptr<SignalTask>(new SignalTask);
  task->watch_ = std::move(*watch);
  SignalWatch* w = task->watch_.get();
  task->onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.get_token(), std::function<void()>([w] { w->Wake(); }));
  task->thread_ = std::thread([w, ctx]() mutable {
    // A return of 0 means ctx stopped some other way, so nothing is logged and no stop is
    // requested.
    if (w->Wait() == 0) return;
    log::AtInfo().Msg("Received shutdown signal");
    ctx.request_stop();
  });
  return task;
}

}  // namespace tallowgate::process
