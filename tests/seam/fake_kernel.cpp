#include "fake_kernel.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>

#include "libc/aliases.h"
#include "libc/syscall.h"

namespace fake {

Kernel kernel;

namespace {

std::string joined(const struct iovec *piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i)
    out.append(static_cast<const char *>(piece[i].iov_base), piece[i].iov_len);
  return out;
}

// A blocking call that ran out of time (-EAGAIN) took its time-out.
long timed(long result) {
  if (result == -EAGAIN && kernel.bounded)
    kernel.clock_ns += 50000000;
  return result;
}

// A child whose job waits for the parent's first wait.
struct pending_child {
  void (*job)(void *) = nullptr;
  void *arg = nullptr;
  volatile int *tid = nullptr;
} pending;

// A wait's operation and bound, as the last futex call asked them.
void note_wait(long op, long timeout) {
  kernel.futex_op = static_cast<int>(op);
  if (timeout != 0) {
    const auto *bound =
        reinterpret_cast<const struct tavrin_timespec *>(timeout);
    kernel.futex_timeout_ns = bound->tv_sec * 1000000000LL + bound->tv_nsec;
  }
}

// The kernel at the child's exit: the word cleared, its waiters woken.
long wait_for_pending(long word_address, long op) {
  bool woken = pending.job != nullptr &&
               word_address == reinterpret_cast<long>(pending.tid) &&
               op == FUTEX_WAIT && (kernel.clone_flags & CLONE_CHILD_CLEARTID);
  if (pending.job != nullptr) {
    pending.job(pending.arg);
    if (kernel.clone_flags & CLONE_CHILD_CLEARTID)
      *pending.tid = 0;
    pending.job = nullptr;
  }
  return woken ? 0 : -ETIMEDOUT;
}

// A new descriptor, or -EMFILE once the limit is reached.
long take_descriptor(long fd) {
  if (kernel.free_descriptors == 0)
    return -EMFILE;
  if (kernel.free_descriptors > 0)
    --kernel.free_descriptors;
  return fd;
}

} // namespace
} // namespace fake

using fake::kernel;

extern "C" long tavrin_seam_syscall(long number, long a, long b, long c, long d,
                                    long, long) {
  switch (number) {
  case SYS_socket:
    if (fake::take_descriptor(3) < 0)
      return -EMFILE;
    kernel.socket_type = static_cast<int>(b) & 0xf;
    kernel.socket_flags = static_cast<int>(b) & ~0xf;
    kernel.bounded = false;
    return 3;
  case SYS_close:
    if (kernel.free_descriptors >= 0)
      ++kernel.free_descriptors;
    return 0;
  case SYS_kill:
    kernel.kills.push_back(a);
    return 0;
  case SYS_futex:
    ++kernel.futex_calls;
    fake::note_wait(b, d);
    if (kernel.child_runs_at_wait)
      return fake::wait_for_pending(a, b);
    return kernel.futex_result;
  case SYS_nanosleep:
    ++kernel.sleeps;
    return 0;
  case SYS_connect:
    ++kernel.connect_calls;
    kernel.unbounded_calls += !kernel.bounded;
    if (kernel.no_logger)
      return -ENOENT;
    if (!kernel.connects.empty()) {
      long result = kernel.connects.front();
      kernel.connects.pop_front();
      if (result != 0)
        return fake::timed(result);
    }
    // A logger refuses a socket of the other type.
    return kernel.stream != (kernel.socket_type == SOCK_STREAM) ? -EPROTOTYPE
                                                                : 0;
  case SYS_sendmsg: {
    kernel.unbounded_calls += !kernel.bounded;
    const auto *message = reinterpret_cast<const struct msghdr *>(b);
    // A datagram names the logger in the send: there is none, or it is a
    // stream socket, which refuses a datagram.
    if (message->msg_name != nullptr && kernel.no_logger)
      return -ENOENT;
    if (message->msg_name != nullptr && kernel.stream)
      return -EPROTOTYPE;
    ++kernel.sendmsg_calls;
    std::string bytes = fake::joined(message->msg_iov, message->msg_iovlen);
    long step = kernel.sends.empty() ? static_cast<long>(bytes.size())
                                     : kernel.sends.front();
    if (!kernel.sends.empty())
      kernel.sends.pop_front();
    if (step < 0)
      return fake::timed(step);
    size_t taken = std::min(bytes.size(), static_cast<size_t>(step));
    kernel.received += bytes.substr(0, taken);
    return static_cast<long>(taken);
  }
  case SYS_setsockopt: {
    if (kernel.setsockopt_result != 0)
      return kernel.setsockopt_result;
    // Each call on the socket is bounded by the wait's own time, 50 ms.
    const auto *limit = reinterpret_cast<const struct timeval *>(d);
    if (c == SO_SNDTIMEO && limit->tv_sec == 0 && limit->tv_usec == 50000)
      kernel.bounded = true;
    return 0;
  }
  case SYS_clock_gettime: {
    // Only the clock that no one can set: a wall clock stepped during the
    // wait would end it early or stretch it.
    ++kernel.clock_readings;
    if (kernel.clock_fails || a != CLOCK_MONOTONIC)
      return -EPERM;
    auto *now = reinterpret_cast<struct tavrin_timespec *>(b);
    now->tv_sec = static_cast<long>(kernel.clock_ns / 1000000000);
    now->tv_nsec = static_cast<long>(kernel.clock_ns % 1000000000);
    kernel.clock_ns += kernel.tick_ns;
    return 0;
  }
  case SYS_getpid:
    return 4242;
  case SYS_openat:
    if (fake::take_descriptor(5) < 0)
      return -EMFILE;
    kernel.console_flags = static_cast<int>(c);
    return 5;
  case SYS_writev: {
    std::string line = fake::joined(reinterpret_cast<const struct iovec *>(b),
                                    static_cast<size_t>(c));
    kernel.console += line;
    return static_cast<long>(line.size());
  }
  default:
    return 0;
  }
}

// A child runs its job to the end before the parent goes on, and is gone;
// a held one never runs it, and stays.
extern "C" long tavrin_seam_clone(unsigned long flags, void *,
                                  volatile int *tid, void (*job)(void *),
                                  void *arg) {
  if (kernel.clone_refused)
    return -EPERM;
  if (kernel.clone_zero)
    return 0;
  kernel.clone_flags = flags;
  ++kernel.children;
  long child = 4300 + kernel.children;
  if (kernel.child_runs_at_wait) {
    if (flags & CLONE_PARENT_SETTID)
      *tid = static_cast<int>(child);
    fake::pending = {job, arg, tid};
    return child;
  }
  if (kernel.child_held) {
    *tid = static_cast<int>(child);
    return child;
  }
  job(arg);
  *tid = 0;
  return child;
}
