// The C library's internal names for the services the handler calls.
//
// The handler reaches the C library only through these aliases, never
// through the public names, so that what stands behind them can be chosen
// when linking: the forwarding layer in the runtime, or a recording one in
// the tests. All are hidden: they never leave the object that defines them.
#ifndef TAVRIN_LIBC_ALIASES_H
#define TAVRIN_LIBC_ALIASES_H

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#define TAVRIN_HIDDEN __attribute__((__visibility__("hidden")))

extern "C" {

TAVRIN_HIDDEN ssize_t __GI_write(int fd, const void *buf, size_t count);
TAVRIN_HIDDEN ssize_t __GI_pwritev2(int fd, const struct iovec *pieces,
                                    int count, off_t offset, int flags);
TAVRIN_HIDDEN ssize_t __GI_send(int fd, const void *buf, size_t count,
                                int flags);
// The kernel's own layout on both architectures: the handler reads only
// the file's type.
TAVRIN_HIDDEN int __GI_fstat64(int fd, struct stat64 *status);
TAVRIN_HIDDEN int __GI_close(int fd);
// open(2) without its mode: nothing here creates a file.
TAVRIN_HIDDEN int __GI_open(const char *path, int flags);
// prctl(2) with one argument: the questions the handler asks need no more.
TAVRIN_HIDDEN int __GI_prctl(int option, unsigned long argument);
TAVRIN_HIDDEN int __GI_seccomp(unsigned operation, unsigned flags, void *args);
TAVRIN_HIDDEN size_t __GI_strlen(const char *s);

// The kernel's signal set, signals 1 to 64, as rt_sigprocmask and
// rt_sigaction take it: 8 bytes, where the C library's sigset_t has 128
// that its wrappers copy into frames of their own, on a stack that may be
// nearly gone.
struct tavrin_sigset {
  unsigned long word[64 / (8 * sizeof(unsigned long))];
};
// The kernel's struct sigaction, on x86-64 and ARM alike.
struct tavrin_sigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  struct tavrin_sigset mask;
};
// rt_sigprocmask(2), except that the C library's two internal signals (32,
// for thread cancellation, and 33, for set*id across threads) are never
// blocked, as its own sigprocmask leaves them: blocked, another thread's
// setuid would wait for this one forever.
TAVRIN_HIDDEN int __GI_rt_sigprocmask(int how, const struct tavrin_sigset *set,
                                      struct tavrin_sigset *oldset);
// rt_sigaction(2), without the action it replaces; its mask too leaves
// the C library's internal signals out. A handler other than
// SIG_DFL or SIG_IGN would need SA_RESTORER and a restorer on x86-64: its
// callers set default actions.
TAVRIN_HIDDEN int __GI_rt_sigaction(int signum,
                                    const struct tavrin_sigaction *act);

TAVRIN_HIDDEN pid_t __GI_getpid(void);
TAVRIN_HIDDEN pid_t __GI_gettid(void);
TAVRIN_HIDDEN int __GI_tgkill(pid_t tgid, pid_t tid, int sig);
TAVRIN_HIDDEN int __GI_tkill(pid_t tid, int sig);
// struct timespec as the kernel's calls of this layer take it (ppoll,
// futex, nanosleep, clock_gettime; on 32-bit ARM their older forms): two
// words on x86-64 and ARM alike, whatever the C library's time_t.
struct tavrin_timespec {
  long tv_sec;
  long tv_nsec;
};
// ppoll(2) without a signal mask, as the kernel has it: what is left of
// the time is written back, however the wait ends (the C library's
// wrapper hides that).
TAVRIN_HIDDEN int __GI_ppoll(struct pollfd *fds, nfds_t count,
                             struct tavrin_timespec *time_left);
[[noreturn]] TAVRIN_HIDDEN void __GI__exit(int status);

TAVRIN_HIDDEN void __GI_openlog(const char *ident, int option, int facility);
// Each record has a connection of its own, closed with the process: there
// is nothing to close, and no system call is made.
TAVRIN_HIDDEN void __GI_closelog(void);
// syslog for a caller that has the process's pid (named when LOG_PID is
// set) and has asked whether a seccomp filter may be in force, which it
// tells by TAVRIN_LOG_UNDER_FILTER in the priority: neither is asked again.
// Six arguments at most, so that on x86-64 none goes on the stack.
#define TAVRIN_LOG_UNDER_FILTER 0x40000000 // above every facility
TAVRIN_HIDDEN void __GI_syslog_known(pid_t pid, int priority,
                                     const char *format, ...)
    __attribute__((__format__(__printf__, 3, 4)));
}

#endif
