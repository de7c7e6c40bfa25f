// The kernel the log path's tests and fuzzer play, behind the system-call
// seam (TAVRIN_SYSCALL_SEAM): sockets that answer as the test sets them, a
// clock that moves as it says, and what the logger and the console got.
#ifndef TAVRIN_TESTS_FAKE_KERNEL_H
#define TAVRIN_TESTS_FAKE_KERNEL_H

#include <errno.h>

#include <deque>
#include <string>
#include <vector>

namespace fake {

struct Kernel {
  bool stream = false;    // the logger refuses datagram sockets
  bool no_logger = false; // nothing at /dev/log
  int socket_type = 0;
  // What each sendmsg does, in turn: a byte count it takes at most, or
  // -errno; once the script is done, it takes everything. -EAGAIN is a
  // send that waited its whole time-out, as a blocking socket's does.
  std::deque<long> sends;
  long long clock_ns = 0;
  long long tick_ns = 0; // how far the clock moves at each reading
  bool clock_fails = false;
  int clock_readings = 0;
  std::string received; // what the logger got, in order
  std::string console;  // what the console got
  int sendmsg_calls = 0;
  bool filtered = false;      // a seccomp filter is in force
  bool clone_refused = false; // and it refuses clone
  bool clone_zero = false;    // and it answers clone with 0, making none
  // The child is made but its job never ends (a call the filter holds).
  bool child_held = false;
  // The child is still sending when the parent first waits for it: its job
  // runs then, and its end wakes the parent as the kernel's does, only a
  // shared FUTEX_WAIT on the word CLONE_CHILD_CLEARTID names, and only
  // where clone was asked to clear it.
  bool child_runs_at_wait = false;
  unsigned long clone_flags = 0; // the last clone's
  int futex_op = -1;             // the last futex call's operation
  long long futex_timeout_ns = -1;
  long futex_result = -ETIMEDOUT; // what a wait for a held child answers
  int futex_calls = 0;
  int sleeps = 0;          // nanosleep calls
  int children = 0;        // jobs run as children
  std::vector<long> kills; // the pid of each kill, in order
  // Descriptors the process may still open; -1 for no limit. socket and
  // openat take one, close gives it back.
  int free_descriptors = -1;
  // What each connect answers, in turn (0 or -errno); once done, 0.
  std::deque<long> connects;
  long setsockopt_result = 0; // what setsockopt answers
  int connect_calls = 0;
  int socket_flags = 0;    // the flags of the last socket's type
  int console_flags = 0;   // the flags /dev/console was opened with
  bool bounded = false;    // the socket has the wait's send time-out
  int unbounded_calls = 0; // connect or sendmsg on a socket without one
};

// Set afresh by each test; getpid answers 4242.
extern Kernel kernel;

} // namespace fake

#endif
