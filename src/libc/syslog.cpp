// openlog and syslog for a process that may be damaged. The
// caller of syslog gives the pid and whether a seccomp filter may be in
// force: the handler has asked both already, and asks nothing twice.
//
// Safe in a signal handler and on a corrupt heap: no allocation, no lock,
// no stdio, no locale or time-zone data, only async-signal-safe system
// calls, and a bounded stack. The record goes out as one message gathered
// from pieces that point at the caller's strings, so its length has no
// bound of ours; the kernel's socket buffer is the limit.
//
// Wire format: "<PRI>ident[pid]: text", no timestamp (a local-time stamp
// would need time-zone data; local loggers stamp an unstamped record with
// the time they received it) and no trailing newline. A stream logger gets
// the same bytes followed by a NUL. A control byte in the ident or the
// text goes out as '?': a line feed or a NUL would let the text start a
// record of its own, and escape sequences would reach the console.
//
// A logger that is busy gets a bounded wait, 50 ms (counted from the first
// interruption when a stop interrupts it), after which the text goes to the
// console.
//
// Under a seccomp filter any of these calls may be refused, trapped, held
// or end the thread that makes it; so there the record is sent from a
// child that shares this process's memory and nothing else, and whatever
// the filter does to the child, this thread goes on after a bounded wait.

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdalign.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <tavrin/ssp.h>

#include "aliases.h"
#include "syscall.h"

namespace {

// Set by openlog, read by syslog. Each is a single word stored and loaded
// atomically, so reports on several threads at once never see a torn
// value; every caller of openlog here passes the same three.
struct log_settings {
  const char *ident;
  int option;
  int facility;
};
log_settings log_set = {nullptr, 0, LOG_USER};

// A record is at most this many pieces; one is kept back for a stream
// logger's NUL. Text that would need more is left out, and the record
// stays one record.
constexpr int max_pieces = 24;

// The pieces are gathered twice: first only counted, then stored in an
// array of just that many. A report takes 7, and the stack it runs on may
// be nearly gone; the array of the most a record may take is 384 bytes
// on x86-64.
struct record {
  // What the caller asked for.
  int priority;
  const char *ident;
  unsigned pid; // 0 when the record names none: no process has pid 0
  const char *format;
  // The pieces.
  struct iovec *piece; // null while counting
  int count;
  int room; // pieces the array holds, the one kept back included
  // LOG_CONS, until the logger got some of the record or the sends are
  // over, whatever became of them: after that the console is written by
  // whoever made the sends, or not at all.
  bool console_owed;
  char priority_label[8]; // "<191>"
  char pid_label[16];     // "[2147483647]: "
};

void add(record &r, const char *text, size_t length) {
  struct iovec *piece = r.piece;
  int count = r.count;
  if (count >= r.room - 1)
    return;
  if (piece != nullptr) {
    piece[count].iov_base = const_cast<char *>(text);
    piece[count].iov_len = length;
  }
  r.count = count + 1;
}

bool is_control(char byte) {
  unsigned char c = static_cast<unsigned char>(byte);
  return c < 0x20 || c == 0x7f;
}

// Text from outside, from 'run' on: clean runs as they are, each control
// byte as "?". It ends at the NUL or, in a format, at a "%s" or "%%" found
// from 'p' on; returns where it ended.
const char *add_shown(record &r, const char *run, const char *p,
                      bool in_format) {
  for (;; ++p) {
    bool end = *p == '\0' ||
               (in_format && p[0] == '%' && (p[1] == 's' || p[1] == '%'));
    if (!end && !is_control(*p))
      continue;
    if (p > run)
      add(r, run, static_cast<size_t>(p - run));
    if (end)
      return p;
    add(r, "?", 1);
    run = p + 1;
  }
}

// Writes "<open>digits<close>" of a non-negative value ending at 'end' and
// returns where it starts. The Cortex-A9 has no divide instruction, and
// value / 10 would call the compiler's helper; multiplying by 2^35 / 10,
// rounded up, gives the same quotient for every 32-bit value.
__attribute__((noinline)) char *bracketed(char *end, char open, unsigned value,
                                          char close) {
  *--end = close;
  do {
    unsigned tenth = static_cast<unsigned>(
        (static_cast<unsigned long long>(value) * 0xcccccccdu) >> 35);
    *--end = static_cast<char>('0' + (value - tenth * 10));
    value = tenth;
  } while (value != 0);
  *--end = open;
  return end;
}

// "<PRI>"
void add_priority(record &r, int priority) {
  char *end = r.priority_label + sizeof r.priority_label;
  char *start =
      bracketed(end, '<', static_cast<unsigned>(priority) & 0x3ff, '>');
  add(r, start, static_cast<size_t>(end - start));
}

// "ident[pid]: " or "ident: "
void add_ident(record &r, const char *ident, unsigned pid) {
  add_shown(r, ident, ident, false);
  char *end = r.pid_label + sizeof r.pid_label;
  char *start = end - 2;
  start[0] = ':';
  start[1] = ' ';
  if (pid != 0)
    start = bracketed(start, '[', pid, ']');
  add(r, start, static_cast<size_t>(end - start));
}

// Only %s and %% are conversions; anything else after a '%' stays as it is
// and consumes no argument.
void add_text(record &r, const char *format, va_list args) {
  const char *run = format;
  const char *p = format;
  while (*(p = add_shown(r, run, p, true)) != '\0') {
    if (p[1] == '%') {
      run = p + 1; // the second '%' starts the next run
    } else {
      // The caller started the list (va_start, or va_copy of one started).
      // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
      const char *arg = va_arg(args, const char *);
      if (arg == nullptr)
        arg = "(null)";
      add_shown(r, arg, arg, false);
      run = p + 2;
    }
    p += 2;
  }
}

// The record, from its priority to the end of its text.
void gather(record &r, va_list args) {
  r.count = 0;
  add_priority(r, r.priority);
  add_ident(r, r.ident, r.pid);
  add_text(r, r.format, args);
}

// How long a busy logger is waited for, in all.
constexpr long patience_ns = 50L * 1000 * 1000;

// The wait for a busy logger. The socket blocks, each call bounded by
// SO_SNDTIMEO, and a call that was interrupted is made again until the
// wait has run its time: a blocking call queues behind the other senders,
// where polling and retrying would race them. A call that ran out of time
// has waited the whole bound. The clock is read only once a call was
// interrupted, which a send that never waited does not pay for.
struct patience {
  bool started;
  struct tavrin_timespec since;
};

// Whether the clock could be read: a sandbox may refuse the call, and a
// wait measured by a clock that was not read could last for ever.
bool monotonic_now(struct tavrin_timespec &now) {
  // Zero where a filter answers 0 and fills nothing.
  now.tv_sec = 0;
  now.tv_nsec = 0;
  return !syscall_failed(
      tavrin_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, word(&now)));
}

// After a call with this result: whether to make it once more. The wait
// counts from the first interruption; with no clock to measure it by, there
// is none. Past a second's change the answer is plain, and below it the
// difference in nanoseconds fits a 32-bit long.
bool wait_again(long result, patience &p) {
  if (result != -EINTR && (result != -EAGAIN || !p.started))
    return false;
  struct tavrin_timespec now;
  if (!monotonic_now(now))
    return false;
  if (!p.started) {
    p.started = true;
    p.since = now;
  }
  // Both were filled by the kernel, or set to zero, through code the
  // analyzer does not see into.
  // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
  long seconds = static_cast<long>(now.tv_sec - p.since.tv_sec);
  return seconds <= 1 &&
         seconds * 1000000000L + (now.tv_nsec - p.since.tv_nsec) < patience_ns;
}

// struct sockaddr_un for "/dev/log", cut after the path's NUL as the
// kernel allows: the family (AF_UNIX, in the machine's byte order) and
// the path.
struct log_socket_address {
  sa_family_t family;
  char path[sizeof "/dev/log"]; // cppcheck-suppress unusedStructMember
};
constexpr log_socket_address log_address = {AF_UNIX, "/dev/log"};

// A socket for the logger, or -errno: a datagram socket names the logger
// in each send, a stream socket is connected to it. Every blocking call on
// it lasts at most one wait. A socket that cannot be bounded so, or not
// connected, is given back at once: with one descriptor left, the console
// needs it. One that is used is not closed: the process ends with the
// report, and an exec by another thread meanwhile does not inherit it.
long open_log(int type, patience &p) {
  long fd = tavrin_syscall(SYS_socket, AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (syscall_failed(fd))
    return fd;
  // Read-only data, not the frame: this is the deepest call of a report.
  static constexpr struct timeval each_call = {0, patience_ns / 1000};
  long result = tavrin_syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_SNDTIMEO,
                               word(&each_call), sizeof each_call);
  // A stream logger whose listen queue is full makes connect wait.
  if (result == 0 && type == SOCK_STREAM) {
    do
      result = tavrin_syscall(SYS_connect, fd, word(&log_address),
                              sizeof log_address);
    while (result != 0 && wait_again(result, p));
  }
  if (result == 0)
    return fd;
  tavrin_syscall(SYS_close, fd);
  return result;
}

// The first of 'count' pieces not yet sent in whole, once 'sent' more
// bytes have gone from 'first' on; the part of it that went is cut off.
int skip(struct iovec *piece, int count, int first, size_t sent) {
  while (first < count && sent >= piece[first].iov_len)
    sent -= piece[first++].iov_len;
  if (first < count) {
    piece[first].iov_base = static_cast<char *>(piece[first].iov_base) + sent;
    piece[first].iov_len -= sent;
  }
  return first;
}

// The record to the logger; what it took is owed to the console no more.
// The answer is the socket, or -errno where none could be had.
// A datagram goes whole or not at all; a stream may take part of it, and
// then gets the rest or, past the deadline, nothing more (the console
// never shows half a record).
// Within deliver()'s frame, the deepest of a report: a frame fewer is
// stack that a report on a nearly spent stack does not need.
__attribute__((always_inline)) inline long send_record(record &r) {
  patience p;
  p.started = false;
  // A stream's NUL goes in the slot add() keeps back, outside the count
  // the console goes by.
  r.piece[r.count].iov_base = const_cast<char *>("");
  r.piece[r.count].iov_len = 1;
  int count = r.count;
  int first = 0;
  // Field by field: a cleared struct could become a call of memset.
  struct msghdr message;
  message.msg_name = const_cast<log_socket_address *>(&log_address);
  message.msg_namelen = sizeof log_address;
  message.msg_control = nullptr;
  message.msg_controllen = 0;
  message.msg_flags = 0;
  long fd = open_log(SOCK_DGRAM, p);
  while (!syscall_failed(fd) && first < count) {
    message.msg_iov = r.piece + first;
    message.msg_iovlen = static_cast<size_t>(count - first);
    long sent = tavrin_syscall(SYS_sendmsg, fd, word(&message), MSG_NOSIGNAL);
    if ((sent == -EPROTOTYPE || sent == -EMSGSIZE) &&
        message.msg_name != nullptr) {
      // The logger is a stream socket, or the record is too large for a
      // datagram to find out whether it is one (then the connect below is
      // refused): a stream connected to it, and the record ends in a NUL.
      // The datagram socket goes first: a process with one descriptor
      // left still files the record.
      tavrin_syscall(SYS_close, fd);
      message.msg_name = nullptr;
      message.msg_namelen = 0;
      count = r.count + 1;
      fd = open_log(SOCK_STREAM, p);
    } else if (!syscall_failed(sent)) {
      r.console_owed = false;
      first = skip(r.piece, count, first, static_cast<size_t>(sent));
    } else if (!wait_again(sent, p)) {
      break;
    }
  }
  return fd;
}

// The console gets "ident[pid]: text\r\n": the record without its priority
// or a stream's NUL, in one write. A console that would block is given up.
__attribute__((noinline)) void write_console(record &r) {
  long fd = tavrin_syscall(SYS_openat, AT_FDCWD, word("/dev/console"),
                           O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (syscall_failed(fd))
    return;
  // The slot kept back holds the line's end.
  r.piece[r.count].iov_base = const_cast<char *>("\r\n");
  r.piece[r.count].iov_len = 2;
  tavrin_syscall(SYS_writev, fd, word(r.piece + 1), r.count);
}

// The record to the logger or, where it took none of it, to the console,
// on the descriptor the socket held: the last one the process may have.
// Out of line, as is every system call of the log path: the frame that
// holds the record's array has a frame pointer, and on Thumb that is r7,
// where a system call's number goes.
__attribute__((noinline)) void deliver(record &r) {
  long fd = send_record(r);
  bool console = r.console_owed;
  r.console_owed = false;
  if (!console)
    return;
  if (!syscall_failed(fd))
    tavrin_syscall(SYS_close, fd);
  write_console(r);
}

void deliver_from_child(void *r) { deliver(*static_cast<record *>(r)); }
void console_from_child(void *r) { write_console(*static_cast<record *>(r)); }

// How long a child is given: the logger's whole wait, and as long again.
constexpr long child_patience_ns = 2 * patience_ns;

// Waits for the child whose id the kernel stored in 'tid' until it has
// gone, which the kernel tells by clearing 'tid' and waking its waiters;
// false if it is still there after the bound. One wait takes the whole
// bound. One that ends any other way with the child still there (refused,
// interrupted, answered at once by a filter) is not made again, which
// could spin for as long as the child is held: the bound is slept out in
// steps of a millisecond instead (each refused too, at worst, and then the
// child is not waited for).
bool child_gone(volatile int &tid, int child) {
  const struct tavrin_timespec bound = {0, child_patience_ns};
  if (tavrin_syscall(SYS_futex, word(&tid), FUTEX_WAIT, child, word(&bound)) ==
      -ETIMEDOUT)
    return tid != child;
  const struct tavrin_timespec step = {0, 1000L * 1000};
  for (long slept = 0; tid == child && slept < child_patience_ns;
       slept += step.tv_nsec)
    tavrin_syscall(SYS_nanosleep, word(&step), 0);
  return tid != child;
}

// How much stack a child is given: the job's deepest path, the send
// through open_log, takes about 250 bytes on x86-64 and 160 on ARM, and no
// signal handler of the program can run on it (every signal is held).
constexpr unsigned child_stack_bytes = 768;

// The first filtered report's child stack. The report may itself run on a
// small alternate signal stack, where a child stack in its frame would
// need more room than the C library's own handler does; a report that
// finds this one taken (several threads found damage at once) makes one
// in its frame. Never given back: the process ends with the report.
alignas(16) char first_child_stack[child_stack_bytes];
bool first_child_stack_taken;

// Runs job(r) in a child that shares this process's memory but not its
// descriptors, on the stack whose top is 'stack_top', and waits for it
// within a bound. A child still there after it (a call the filter holds
// for ever) is killed. The child has no exit signal: no thread of the
// program waiting for signals learns of it. Where no child can be made
// (clone refused, a limit on processes reached) the job is not done: run
// here, a call the filter ends the thread at would leave the program's
// other threads running.
void run_in_child(void (*job)(void *), record &r, char *stack_top) {
  volatile int tid = 0;
  long child =
      tavrin_clone(CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID,
                   stack_top, &tid, job, &r);
  // A filter may answer clone with 0, which no child has.
  if (syscall_failed(child) || child == 0)
    return;
  if (!child_gone(tid, static_cast<int>(child))) {
    tavrin_syscall(SYS_kill, child, SIGKILL);
    child_gone(tid, static_cast<int>(child));
  }
}

// The same delivery, each step in a child: a filter that ends the child at
// a call of the log path has ended no thread of the program.
__attribute__((noinline)) void deliver_under_filter(record &r) {
  char *stack = first_child_stack;
  if (__atomic_exchange_n(&first_child_stack_taken, true, __ATOMIC_ACQUIRE))
    stack = static_cast<char *>(__builtin_alloca(child_stack_bytes));
  run_in_child(deliver_from_child, r, stack + child_stack_bytes);
  if (r.console_owed)
    run_in_child(console_from_child, r, stack + child_stack_bytes);
}

} // namespace

extern "C" {

void __GI_openlog(const char *ident, int option, int facility) {
  __atomic_store_n(&log_set.ident, ident, __ATOMIC_RELAXED);
  __atomic_store_n(&log_set.option, option, __ATOMIC_RELAXED);
  if (facility != 0 && (facility & ~LOG_FACMASK) == 0)
    __atomic_store_n(&log_set.facility, facility, __ATOMIC_RELAXED);
}

void __GI_closelog(void) {}

void __GI_syslog_known(pid_t pid, int priority, const char *format, ...) {
  const char *ident = __atomic_load_n(&log_set.ident, __ATOMIC_RELAXED);
  int option = __atomic_load_n(&log_set.option, __ATOMIC_RELAXED);
  if ((priority & LOG_FACMASK) == 0)
    priority |= __atomic_load_n(&log_set.facility, __ATOMIC_RELAXED);

  record r;
  // The filter's flag stays in the priority until the delivery: the
  // record's "<PRI>" takes only the facility and the level.
  r.priority = priority;
  r.ident = ident != nullptr ? ident : __tavrin_progname;
  r.pid = (option & LOG_PID) != 0 ? static_cast<unsigned>(pid) : 0;
  r.format = format;
  r.piece = nullptr;
  r.console_owed = (option & LOG_CONS) != 0;
  r.room = max_pieces;
  va_list args;
  va_start(args, format);
  va_list counted;
  va_copy(counted, args);
  gather(r, counted);
  va_end(counted);
  // Should a string change in between, the second pass stops at the room
  // the first found: it may cut the record, never overrun the array.
  r.room = r.count + 1;
  r.piece = static_cast<struct iovec *>(
      __builtin_alloca(sizeof(struct iovec) * static_cast<size_t>(r.room)));
  gather(r, args);
  va_end(args);

  if ((r.priority & TAVRIN_LOG_UNDER_FILTER) != 0)
    deliver_under_filter(r);
  else
    deliver(r);
}
}
