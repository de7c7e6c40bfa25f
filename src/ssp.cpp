// The stack-smashing failure handler.
//
// By the time either entry point runs, the process's memory is known to be
// damaged, so nothing here trusts it: no writable data of our own, no heap,
// no stdio, and every path ends the process. What the process did to
// itself beforehand (a standard error nobody reads, a blocked SIGABRT)
// may bound the report, never stop it or the end.

#include <tavrin/ssp.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "libc/aliases.h"

namespace {

// How long the line may wait for standard error, its four writes together,
// and in how many waits at most.
constexpr long error_patience_ns = 50L * 1000 * 1000;
constexpr unsigned char error_waits = 64;

// Standard error as the report writes it. A pipe, FIFO or terminal gets
// writes that do not wait (RWF_NOWAIT), so that a reader who never reads
// costs the line, not the report, and the flags of the description the
// process shares with others stay as they are. Where the kernel will not
// write so (a terminal, a pipe on an older kernel), it gets a description
// of its own, opened non-blocking, closed once the line is out so that the
// record never lacks a descriptor for it. A socket gets sends that do not
// wait. A regular file or a block device, which never keeps a writer
// waiting, gets plain writes at its own offset. Where no description of
// its own can be had (no /proc), or a seccomp filter might end this thread
// at the calls that would make one, each write first waits until standard
// error can take some of it. A descriptor of no file type (an eventfd, a
// timerfd) takes no text.
struct error_output {
  int fd;
  bool socket;
  bool nowait; // writes that do not wait, until the kernel refuses one
  bool gated;
  bool given_up;
  bool filtered; // a seccomp filter may be in force, for the log record too
  unsigned char waits_left;
  struct tavrin_timespec time_left; // of the line's, as the kernel counts it
};

// Whether a seccomp filter may be in force. A filter may answer the
// question itself, with any error; only a kernel built without seccomp
// refuses it with EINVAL by its own choice, and that kernel has no
// seccomp call either.
bool ssp_under_filter() {
  int mode = __GI_prctl(PR_GET_SECCOMP, 0);
  if (mode != -EINVAL)
    return mode != 0;
  return __GI_seccomp(SECCOMP_GET_ACTION_AVAIL, 0, nullptr) != -ENOSYS;
}

// A stream whose writes may wait, without writes that do not: a
// description of its own, or, where none can be had, a wait before each.
void ssp_open_own_error_output(error_output &out) {
  if (out.filtered) {
    out.gated = true;
    return;
  }
  int own = __GI_open("/proc/self/fd/2",
                      O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0)
    out.fd = own;
  else if (own == -ENXIO) // a socket a sandbox would not describe
    out.socket = true;
  else
    out.gated = true;
}

__attribute__((noinline)) void ssp_open_error_output(error_output &out) {
  out.fd = 2;
  out.socket = false;
  out.nowait = false;
  out.gated = false;
  out.given_up = false;
  out.waits_left = error_waits;
  out.time_left.tv_sec = 0;
  out.time_left.tv_nsec = error_patience_ns;
  // A descriptor a sandbox will not describe is taken for a stream that
  // may keep a write waiting. A filter may answer fstat with 0 and fill
  // nothing: no mode at all is no answer (a descriptor of no file type
  // still has its permissions).
  struct stat64 status;
  status.st_mode = 0;
  int described = __GI_fstat64(2, &status);
  out.filtered = ssp_under_filter();
  if (described == -EBADF)
    return;
  if (described == 0 && status.st_mode != 0) {
    mode_t type = status.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFBLK)
      return;
    if (type == S_IFSOCK) {
      out.socket = true;
      return;
    }
    if (type == 0) {
      out.given_up = true;
      return;
    }
  }
  out.nowait = true;
}

// The description of its own goes back before the record needs one.
void ssp_close_error_output(const error_output &out) {
  if (out.fd != 2)
    __GI_close(out.fd);
}

// Waits until standard error may take more, within what is left of the
// line's time; false once that has run out. The kernel takes from it what
// each wait waited, however the wait ends. Each wait is also one of the
// line's few, so that a descriptor that always seems ready but never takes
// anything (a filter's answers, a broken driver), whose waits take no
// time, cannot hold the report either.
bool ssp_wait_for_error_output(error_output &out) {
  if (out.waits_left == 0)
    return false;
  --out.waits_left;
  struct pollfd writable = {out.fd, POLLOUT, 0};
  return __GI_ppoll(&writable, 1, &out.time_left) > 0;
}

// Whether a write that does not wait was refused as such: by the kernel
// (a terminal, a pipe before Linux 6.x: EOPNOTSUPP; no such flag: EINVAL;
// no such call: ENOSYS) or by a filter, rather than failed.
bool ssp_nowait_refused(long written) {
  return written == -EOPNOTSUPP || written == -EINVAL || written == -ENOSYS ||
         written == -EPERM || written == -EACCES;
}

// One piece, its length taken just before it: all of it that standard
// error takes in time. A failed write costs its piece, never the pieces
// after it or the record; once the time is over nothing more is tried.
__attribute__((noinline)) void ssp_write_error(error_output &out,
                                               const char *text) {
  size_t length = __GI_strlen(text);
  while (!out.given_up) {
    if (out.gated && !ssp_wait_for_error_output(out)) {
      out.given_up = true;
      return;
    }
    long written;
    if (out.nowait) {
      struct iovec piece = {const_cast<char *>(text), length};
      written = __GI_pwritev2(out.fd, &piece, 1, -1, RWF_NOWAIT);
      if (ssp_nowait_refused(written)) {
        out.nowait = false;
        ssp_open_own_error_output(out);
        continue;
      }
    } else {
      written = out.socket ? __GI_send(out.fd, text, length,
                                       MSG_DONTWAIT | MSG_NOSIGNAL)
                           : __GI_write(out.fd, text, length);
    }
    // Nothing taken (or a filter's 0 for a write it never made) is
    // waited out as a full descriptor is, within the same bound.
    if (written == -EAGAIN || (written == 0 && length > 0)) {
      out.given_up = !ssp_wait_for_error_output(out);
      continue;
    }
    if (written < 0 || static_cast<size_t>(written) >= length)
      return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// An id as the kernel gives one, or 0 for none. A filter that refuses
// getpid or gettid makes it answer 0 or -errno, and kill(0) or kill(-1)
// would signal the program's process group, or every process it may.
pid_t ssp_own_id(pid_t id) { return id > 0 ? id : 0; }

// Four writes to standard error, then one log record. A closed, broken or
// stalled descriptor 2 costs the text, not the record. The answer is the
// pid, asked once, or 0 where the kernel gave none: the record names it
// and the signal goes to it.
pid_t ssp_report(const char *first, const char *second, const char *third) {
  error_output out;
  ssp_open_error_output(out);
  ssp_write_error(out, first);
  ssp_write_error(out, second);
  ssp_write_error(out, third);
  ssp_write_error(out, "()\n");
  ssp_close_error_output(out);

  // The pieces are arguments, never the format: a '%' in a program or
  // function name reaches the log as it is.
  __GI_openlog("ssp", LOG_CONS | LOG_PID, LOG_USER);
  pid_t pid = ssp_own_id(__GI_getpid());
  __GI_syslog_known(pid,
                    (out.filtered ? TAVRIN_LOG_UNDER_FILTER : 0) | LOG_INFO,
                    "%s%s%s()", first, second, third);
  __GI_closelog();
  return pid;
}

// The kernel's sets of signals, as read-only data, so that the lockdown
// and the kill build nothing on the stack: every signal, or every signal
// but one.
constexpr unsigned signal_word_bits = 8 * sizeof(unsigned long);
constexpr unsigned long abort_bit = 1UL << ((SIGABRT - 1) % signal_word_bits);
constexpr tavrin_sigset every_signal_but(int signal) {
  tavrin_sigset set = {};
  for (unsigned long &w : set.word)
    w = ~0UL;
  if (signal > 0)
    set.word[(signal - 1) / signal_word_bits] &=
        ~(1UL << ((signal - 1) % signal_word_bits));
  return set;
}
constexpr tavrin_sigset all_but_abort = every_signal_but(SIGABRT);
// SIGABRT's default action, with every signal in its mask.
constexpr tavrin_sigaction abort_by_default = {SIG_DFL, 0, nullptr,
                                               every_signal_but(0)};

// Holds every signal but SIGABRT off this thread, so no handler of the
// program runs on top of the report, and gives SIGABRT its default action.
// SIG_BLOCK only widens the mask: a SIGABRT the caller blocked stays
// blocked through the report, and the answer says whether it was. A mask
// the kernel did not fill (a filter answering 0) reads as SIGABRT open.
__attribute__((noinline)) bool ssp_mask_signals() {
  tavrin_sigset before = {};
  bool abort_was_blocked =
      __GI_rt_sigprocmask(SIG_BLOCK, &all_but_abort, &before) == 0 &&
      (before.word[(SIGABRT - 1) / signal_word_bits] & abort_bit) != 0;
  __GI_rt_sigaction(SIGABRT, &abort_by_default);
  return abort_was_blocked;
}

// SIGABRT to this thread, which takes it whatever the program blocked: a
// thread of the program waiting for signals must not take it and carry
// on, and the core opens on the thread that found the damage. Unblocked
// only now, so that nothing interrupts the report. tgkill is the tail
// call, so it returns straight into the entry point and the frame that
// takes the signal is an exported function, which a debugger walks
// through by name even in a stripped library. Without both ids nothing is
// sent here.
__attribute__((noinline)) int ssp_signal_this_thread(bool abort_was_blocked,
                                                     pid_t pid) {
  if (abort_was_blocked)
    __GI_rt_sigprocmask(SIG_SETMASK, &all_but_abort, nullptr);
  pid_t tid = ssp_own_id(__GI_gettid());
  if (pid == 0 || tid == 0)
    return -ESRCH;
  return __GI_tgkill(pid, tid, SIGABRT);
}

// Reached only when the signal to this thread did not end the process: no
// pid to aim it by, tgkill refused, or a process the kernel will not let
// signal itself (the first of a PID namespace). SIGABRT aimed by the
// thread's id alone is the last try; then the exit, at once, which ends
// every thread. Nothing goes to the whole process: a thread of the program
// waiting for signals would take it as its own and run on.
[[noreturn]] __attribute__((noinline)) void ssp_kill_process() {
  pid_t tid = ssp_own_id(__GI_gettid());
  if (tid != 0)
    __GI_tkill(tid, SIGABRT);
  __GI__exit(127);
}

// Inlined, so that the directed signal is sent from the entry point's
// own frame.
[[noreturn]] __attribute__((always_inline)) inline void
ssp_kill_self(bool abort_was_blocked, pid_t pid) {
  ssp_signal_this_thread(abort_was_blocked, pid);
  ssp_kill_process();
}

} // namespace

// Protected: exported under their own names, but a call from inside the
// object that carries them (a plugin or a vendor library that links the
// archive) reaches this copy, however that object was loaded, rather than
// the C library's, which comes first in the global scope.
#define SSP_ENTRY                                                              \
  extern "C" [[noreturn]] __attribute__((visibility("protected")))

SSP_ENTRY void __stack_chk_fail(void) {
  bool abort_was_blocked = ssp_mask_signals();
  pid_t pid =
      ssp_report("stack smashing detected: ", __tavrin_progname, " terminated");
  ssp_kill_self(abort_was_blocked, pid);
}

SSP_ENTRY void __stack_smash_handler(const char *function_name, int) {
  bool abort_was_blocked = ssp_mask_signals();
  pid_t pid = ssp_report(__tavrin_progname,
                         ": stack smashing attack in function ", function_name);
  ssp_kill_self(abort_was_blocked, pid);
}
