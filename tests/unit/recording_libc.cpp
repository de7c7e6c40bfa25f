/*
 * Stands in for the libc calls of the code under test: each call writes one line to trace_fd with
 * its arguments, and often its result, then answers from settings rather than from the kernel. The
 * settings in namespace recording decide what standard error is, how much it takes and what the
 * process and signal calls return, so they have to be set before the code runs. The kind, stall,
 * bite and readiness of standard error are read by several calls, which keeps their answers
 * consistent with one another. Pointer labels and the bite's turn last for the whole process.
 * Failures come back as negative errno values.
 */
#include "recording_libc.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include <tavrin/ssp.h>

#include "libc/aliases.h"

namespace recording {

// Must be an open descriptor before the first recorded call: with -1 the first write of the trace
// fails and the process ends with status 3.
int trace_fd = -1;
// When set, becomes __tavrin_progname during __GI_rt_sigprocmask, so the program's name changes
// while the code under test is running.
const char *progname_set_by_sigprocmask = nullptr;
ErrorOutput error_output = ErrorOutput::file;
// Wins over error_output_bite in writes, and is the only one of these settings that __GI_send
// looks at.
bool error_output_stalled = false;
// Makes __GI_ppoll report readiness at once and use up no time, even where the next write still
// gets -EAGAIN.
bool error_output_seems_ready = false;
// The most bytes one write takes; 0 turns biting off and writes are taken whole.
size_t error_output_bite = 0;
bool abort_blocked_before = false;
int seccomp_mode = 0;
int seccomp_call_result = -EFAULT;
pid_t pid_answer = fake_pid;
pid_t tid_answer = fake_tid;
int tgkill_result = 0;

namespace {

// Line and newline go out in a single unbuffered write, so what was traced survives an _exit. It
// has to be the platform's ::write: __GI_write would call emit again without end.
void emit(const std::string &line) {
  std::string text = line + "\n";
  if (::write(trace_fd, text.data(), text.size()) < 0)
    ::_exit(3);
}

// Takes a length because written buffers need not end in a NUL. Escaping the newline keeps a call
// on one trace line.
std::string quote(const char *s, size_t n) {
  if (s == nullptr)
    return "NULL";
  std::string out = "\"";
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\n')
      out += "\\n";
    else if (s[i] == '"' || s[i] == '\\')
      out += std::string("\\") + s[i];
    else
      out += s[i];
  }
  return out + "\"";
}

std::string quote(const char *s) { return quote(s, s ? strlen(s) : 0); }

// Pointers are named by first appearance (#1, #2, ...), so a trace shows
// which calls share an object without depending on addresses.
const void *seen[16];
int seen_count;

std::string label(const void *p) {
  if (p == nullptr)
    return "NULL";
  // The label is the index plus one, so a pointer seen before gets its old number back and the
  // first one is #1.
  for (int i = 0; i < seen_count; ++i)
    if (seen[i] == p)
      return "#" + std::to_string(i + 1);
  seen[seen_count++] = p;
  return "#" + std::to_string(seen_count);
}

// Signal 1 is bit 0, so SIGABRT (6) is bit 5 of word 0. Signal 64 is bit 63 of word 0 where a long
// has 64 bits, and bit 31 of word 1 where it has 32.
bool is_member(const tavrin_sigset &set, int signal) {
  constexpr unsigned bits = 8 * sizeof(unsigned long);
  unsigned bit = static_cast<unsigned>(signal - 1);
  return (set.word[bit / bits] >> (bit % bits)) & 1;
}

// The kernel's set, signals 1 to 64, in words.
std::string describe(const tavrin_sigset &set) {
  // Each flag starts true and falls at the first signal that contradicts it; all_but_abort needs
  // SIGABRT absent and the other 63 present.
  bool all = true, all_but_abort = true, none = true;
  for (int s = 1; s <= 64; ++s) {
    bool in = is_member(set, s);
    all = all && in;
    all_but_abort = all_but_abort && in == (s != SIGABRT);
    none = none && !in;
  }
  if (all)
    return "full";
  if (all_but_abort)
    return "all but 6";
  if (none)
    return "empty";
  // A set of signals 6 and 11 is shown as { 6 11 }.
  std::string out = "{";
  for (int s = 1; s <= 64; ++s)
    if (is_member(set, s))
      out += " " + std::to_string(s);
  return out + " }";
}

// The handler's address is left out, since it could differ from run to run.
std::string describe(const tavrin_sigaction &act) {
  std::string handler = act.handler == SIG_DFL   ? "SIG_DFL"
                        : act.handler == SIG_IGN ? "SIG_IGN"
                                                 : "a handler";
  return "{" + handler + ", flags " + std::to_string(act.flags) +
         (act.restorer == nullptr ? ", no restorer" : ", a restorer") +
         ", mask " + describe(act.mask) + "}";
}

// "PRIORITY, FORMAT, ARGUMENTS", each %s's argument quoted.
std::string log_arguments(int priority, const char *format, va_list args) {
  // Arguments are read by counting %s alone, so the format may hold no other conversion that takes
  // an argument: va_arg would then read the wrong one.
  std::string line = std::to_string(priority) + ", " + quote(format);
  for (const char *p = strstr(format, "%s"); p != nullptr;
       p = strstr(p + 2, "%s"))
    line += ", " + quote(va_arg(args, const char *));
  return line;
}

// What a standard error that takes a little at a time takes of a write:
// a bite, then nothing at the next write, in turn.
ssize_t bitten(size_t count) {
  // The turn is shared by __GI_write and __GI_pwritev2. With a bite of 4, a caller with 10 bytes
  // that retries the rest gets 4, -EAGAIN, 4, -EAGAIN, 2.
  static bool took_last_time;
  took_last_time = !took_last_time;
  if (!took_last_time)
    return -EAGAIN;
  return static_cast<ssize_t>(count < error_output_bite ? count
                                                        : error_output_bite);
}

// What standard error takes of a write of 'length' bytes, as the platform
// set it, and how the trace shows a result other than all of it.
ssize_t taken_of(size_t length) {
  // The stall is tested first, so a stalled write does not use up a turn of bitten().
  return error_output_stalled    ? -EAGAIN
         : error_output_bite > 0 ? bitten(length)
                                 : static_cast<ssize_t>(length);
}

std::string result_of(ssize_t taken, size_t length) {
  // The errors are compared before the cast: a negative count turned into size_t would be huge and
  // pass for a complete write.
  return taken == -EOPNOTSUPP                  ? " = -EOPNOTSUPP"
         : taken == -EAGAIN                    ? " = -EAGAIN"
         : static_cast<size_t>(taken) < length ? " = " + std::to_string(taken)
                                               : "";
}

// The bytes a standard error that takes a little at a time took, after
// the write's own line.
void emit_taken(const char *text, ssize_t taken) {
  if (error_output_bite > 0 && taken > 0)
    emit("taken " + quote(text, static_cast<size_t>(taken)));
}

} // namespace
} // namespace recording

using namespace recording;

extern "C" {

ssize_t __GI_write(int fd, const void *buf, size_t count) {
  const char *text = static_cast<const char *>(buf);
  // Asked once and kept, because asking again would move the bite's turn on.
  ssize_t taken = taken_of(count);
  emit("write(" + std::to_string(fd) + ", " + quote(text, count) + ", " +
       std::to_string(count) + ")" + result_of(taken, count));
  emit_taken(text, taken);
  return taken;
}

// A pipe takes writes that do not wait, as __GI_write takes writes; a
// terminal refuses them.
ssize_t __GI_pwritev2(int fd, const struct iovec *pieces, int count,
                      off_t offset, int flags) {
  bool takes =
      error_output == ErrorOutput::pipe || error_output == ErrorOutput::hidden;
  const char *text = static_cast<const char *>(pieces[0].iov_base);
  size_t length = pieces[0].iov_len;
  // A refused write never reaches taken_of, so the bite's turn stays for the plain write that may
  // follow.
  ssize_t taken = takes ? taken_of(length) : -EOPNOTSUPP;
  emit("pwritev2(" + std::to_string(fd) + ", " + quote(text, length) + ", " +
       std::to_string(length) + ", " + std::to_string(count) + ", " +
       std::to_string(offset) + ", " +
       (flags == RWF_NOWAIT ? "RWF_NOWAIT" : std::to_string(flags)) + ")" +
       result_of(taken, length));
  emit_taken(text, taken);
  return taken;
}

ssize_t __GI_send(int fd, const void *buf, size_t count, int flags) {
  // Only this exact pair is named; a missing or extra flag shows up in the trace as a number.
  std::string flag_names = flags == (MSG_DONTWAIT | MSG_NOSIGNAL)
                               ? "MSG_DONTWAIT|MSG_NOSIGNAL"
                               : std::to_string(flags);
  std::string result = error_output_stalled ? " = -EAGAIN" : "";
  emit("send(" + std::to_string(fd) + ", " +
       quote(static_cast<const char *>(buf), count) + ", " +
       std::to_string(count) + ", " + flag_names + ")" + result);
  return error_output_stalled ? -EAGAIN : static_cast<ssize_t>(count);
}

int __GI_fstat64(int fd, struct stat64 *status) {
  // A terminal and no_proc look the same here and differ only in __GI_open, where no_proc gets
  // -ENOENT. The anonymous kind succeeds but has no file type bits.
  static const struct {
    ErrorOutput output;
    int result;
    mode_t type;
    const char *shown;
  } answers[] = {
      {ErrorOutput::file, 0, S_IFREG, "S_IFREG"},
      {ErrorOutput::pipe, 0, S_IFIFO, "S_IFIFO"},
      {ErrorOutput::terminal, 0, S_IFCHR, "S_IFCHR"},
      {ErrorOutput::socket, 0, S_IFSOCK, "S_IFSOCK"},
      {ErrorOutput::no_proc, 0, S_IFCHR, "S_IFCHR"},
      {ErrorOutput::hidden, -EPERM, 0, "-EPERM"},
      {ErrorOutput::anonymous, 0, 0, "no type"},
      {ErrorOutput::closed, -EBADF, 0, "-EBADF"},
  };
  for (const auto &answer : answers) {
    if (answer.output != error_output)
      continue;
    memset(status, 0, sizeof *status);
    status->st_mode = answer.type | 0600;
    emit("fstat64(" + std::to_string(fd) + ") = " + answer.shown);
    return answer.result;
  }
  ::_exit(4);
}

int __GI_close(int fd) {
  emit("close(" + std::to_string(fd) + ")");
  return 0;
}

int __GI_open(const char *path, int flags) {
  std::string flag_names =
      flags == (O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
          ? "O_WRONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC"
          : std::to_string(flags);
  // The descriptor 5 is made up, so later calls on the reopened output can be told apart in the
  // trace. A pipe or a file gets -ENOENT here.
  int result = error_output == ErrorOutput::terminal ||
                       error_output == ErrorOutput::hidden
                   ? 5
               : error_output == ErrorOutput::socket ? -ENXIO
                                                     : -ENOENT;
  emit("open(" + quote(path) + ", " + flag_names + ") = " +
       (result == 5        ? "5"
        : result == -ENXIO ? "-ENXIO"
                           : "-ENOENT"));
  return result;
}

int __GI_prctl(int option, unsigned long argument) {
  bool seccomp = option == PR_GET_SECCOMP;
  emit("prctl(" +
       (seccomp ? std::string("PR_GET_SECCOMP") : std::to_string(option)) +
       ", " + std::to_string(argument) +
       ") = " + std::to_string(seccomp ? seccomp_mode : 0));
  return seccomp ? seccomp_mode : 0;
}

int __GI_seccomp(unsigned operation, unsigned flags, void *args) {
  emit("seccomp(" +
       (operation == SECCOMP_GET_ACTION_AVAIL
            ? std::string("SECCOMP_GET_ACTION_AVAIL")
            : std::to_string(operation)) +
       ", " + std::to_string(flags) + ", " + label(args) +
       ") = " + std::to_string(seccomp_call_result));
  return seccomp_call_result;
}

size_t __GI_strlen(const char *s) {
  // Measured before anything is traced, so s must not be null, although quote would accept that.
  size_t n = strlen(s);
  emit("strlen(" + quote(s) + ") = " + std::to_string(n));
  return n;
}

int __GI_rt_sigprocmask(int how, const tavrin_sigset *set,
                        tavrin_sigset *oldset) {
  std::string how_name = how == SIG_BLOCK     ? "SIG_BLOCK"
                         : how == SIG_SETMASK ? "SIG_SETMASK"
                         : how == SIG_UNBLOCK ? "SIG_UNBLOCK"
                                              : std::to_string(how);
  emit("rt_sigprocmask(" + how_name + ", " +
       (set != nullptr ? describe(*set) : "NULL") + ", " + label(oldset) + ")");
  // Comes after the line is written and before the caller goes on, so whatever reads the name
  // after this call sees the new one.
  if (progname_set_by_sigprocmask != nullptr)
    __tavrin_progname = progname_set_by_sigprocmask;
  // The process's real mask is neither read nor changed. The old set is empty, or holds SIGABRT
  // alone: bit 5 of word 0.
  if (oldset != nullptr) {
    *oldset = tavrin_sigset{};
    if (abort_blocked_before)
      oldset->word[0] |= 1UL << (SIGABRT - 1);
  }
  return 0;
}

int __GI_rt_sigaction(int signum, const tavrin_sigaction *act) {
  emit("rt_sigaction(" + std::to_string(signum) + ", " +
       (act != nullptr ? describe(*act) : "NULL") + ")");
  return 0;
}

pid_t __GI_getpid(void) {
  emit("getpid() = " + std::to_string(pid_answer));
  return pid_answer;
}

pid_t __GI_gettid(void) {
  emit("gettid() = " + std::to_string(tid_answer));
  return tid_answer;
}

// No signal is sent, so the caller runs on even after a result of 0, and its next steps are traced
// too.
int __GI_tgkill(pid_t tgid, pid_t tid, int sig) {
  emit("tgkill(" + std::to_string(tgid) + ", " + std::to_string(tid) + ", " +
       std::to_string(sig) + ")" +
       (tgkill_result != 0 ? " = " + std::to_string(tgkill_result) : ""));
  return tgkill_result;
}

int __GI_tkill(pid_t tid, int sig) {
  emit("tkill(" + std::to_string(tid) + ", " + std::to_string(sig) + ")");
  return 0;
}

// A wait, with what was left of the time on entry. A standard error that
// takes a little at a time is ready again 10 ms on; one that only seems
// ready is so at once; any other never is, and the wait runs out. Either
// way what is left is written back, as the kernel does.
int __GI_ppoll(struct pollfd *fds, nfds_t count,
               struct tavrin_timespec *time_left) {
  long left_ns = time_left->tv_sec * 1000000000L + time_left->tv_nsec;
  std::string what = fds == nullptr ? "NULL"
                     : fds->events == POLLOUT
                         ? "{" + std::to_string(fds->fd) + ", POLLOUT}"
                         : "#fds";
  emit("ppoll(" + what + ", " + std::to_string(count) + ", " +
       std::to_string(left_ns / 1000000) + " ms left)");
  // One nanosecond more than is left can never be reached, which makes the wait run out.
  const long ready_after_ns = error_output_seems_ready ? 0
                              : error_output_bite > 0  ? 10000000L
                                                       : left_ns + 1;
  // With a bite set and 50 ms left, the wait ends ready with 40 ms left; with 5 ms left it times
  // out and leaves 0. A null fds is a plain sleep for the whole time.
  bool ready = fds != nullptr && ready_after_ns <= left_ns;
  long waited_ns = ready ? ready_after_ns : left_ns;
  time_left->tv_sec = (left_ns - waited_ns) / 1000000000L;
  time_left->tv_nsec = (left_ns - waited_ns) % 1000000000L;
  return ready ? 1 : 0;
}

void __GI__exit(int status) {
  // The status asked for is kept in the trace alone. The process ends with 0, so 3 and 4 still
  // mean that the recording itself failed.
  emit("_exit(" + std::to_string(status) + ")");
  ::_exit(0);
}

void __GI_closelog(void) { emit("closelog()"); }

void __GI_openlog(const char *ident, int option, int facility) {
  emit("openlog(" + quote(ident) + ", " + std::to_string(option) + ", " +
       std::to_string(facility) + ")");
}

void __GI_syslog_known(pid_t pid, int priority, const char *format, ...) {
  // The filter flag travels inside the priority; it is shown as a word and masked off, so LOG_INFO
  // still prints as 6.
  bool under_filter = (priority & TAVRIN_LOG_UNDER_FILTER) != 0;
  va_list args;
  va_start(args, format);
  emit("syslog_known(" + std::to_string(pid) + ", " +
       (under_filter ? "filtered" : "unfiltered") + ", " +
       log_arguments(priority & ~TAVRIN_LOG_UNDER_FILTER, format, args) + ")");
  va_end(args);
}
}
