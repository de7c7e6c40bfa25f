/* A stack-protected program for bench/death.sh: it stamps the monotonic
 * clock on descriptor 3 just before it damages its guard, then dies by the
 * handler it is linked with. Built with FLOOR it damages nothing and makes,
 * itself, only the calls a report cannot do without, each a direct system
 * call with its record formatted by hand, as a careful C programmer would
 * write them: the lockdown's two, the four writes, getpid, socket,
 * sendmsg, gettid and tgkill, against the same logger; then it dies by
 * SIGABRT as the default handler does. That is the floor no handler that
 * sends a record can go below. Built with FLOOR and GUARDED it also makes
 * the calls that keep a standard error nobody reads, and a busy logger,
 * from stopping a report, as a description of its own would: fstat, prctl,
 * the open of /proc/self/fd/2 and its close, and the send's time-out. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static volatile size_t overflow_length = 64;

__attribute__((noinline)) static void overflow(void) {
  char buffer[8];
  for (size_t i = 0; i < overflow_length; ++i)
    ((volatile char *)buffer)[i] = 'A';
}

#ifdef FLOOR
/* The kernel's sigaction: handler, flags, restorer, an 8-byte mask. */
struct kernel_action {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)(void);
  unsigned long mask[64 / (8 * sizeof(unsigned long))];
};

static size_t length_of(const char *s) {
  size_t n = 0;
  while (s[n] != '\0')
    ++n;
  return n;
}

/* "[PID]: " ending at end; returns where it starts. */
static char *pid_label(char *end, unsigned pid) {
  *--end = ' ';
  *--end = ':';
  *--end = ']';
  do {
    *--end = (char)('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  *--end = '[';
  return end;
}

static void floor_report(const char *name) {
  unsigned long blocked[64 / (8 * sizeof(unsigned long))];
  memset(blocked, 0xff, sizeof blocked);
  blocked[0] &= ~(1UL << (SIGABRT - 1));
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, blocked, NULL, sizeof blocked);
  struct kernel_action dfl;
  memset(&dfl, 0, sizeof dfl);
  syscall(SYS_rt_sigaction, SIGABRT, &dfl, NULL, sizeof dfl.mask);
  int fd = 2;
#ifdef GUARDED
  struct stat status;
  syscall(SYS_fstat, 2, &status);
  syscall(SYS_prctl, PR_GET_SECCOMP, 0);
  int own = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/fd/2",
                         O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0)
    fd = own;
#endif
  const char *pieces[] = {"stack smashing detected: ", name, " terminated",
                          "()\n"};
  size_t lengths[4];
  for (int i = 0; i < 4; ++i) {
    lengths[i] = length_of(pieces[i]);
    syscall(SYS_write, fd, pieces[i], lengths[i]);
  }
#ifdef GUARDED
  if (fd != 2)
    syscall(SYS_close, fd);
#endif
  pid_t pid = (pid_t)syscall(SYS_getpid);
  char label[16];
  char *start = pid_label(label + sizeof label, (unsigned)pid);
  struct iovec record[] = {
      {"<14>", 4},
      {"ssp", 3},
      {start, (size_t)(label + sizeof label - start)},
      {(void *)pieces[0], lengths[0]},
      {(void *)name, lengths[1]},
      {(void *)pieces[2], lengths[2]},
      {"()", 2},
  };
  struct sockaddr_un logger = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
  struct msghdr message = {.msg_name = &logger,
                           .msg_namelen = sizeof logger,
                           .msg_iov = record,
                           .msg_iovlen = 7};
  int log = (int)syscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#ifdef GUARDED
  struct timeval bound = {0, 50000};
  syscall(SYS_setsockopt, log, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
#endif
  syscall(SYS_sendmsg, log, &message, MSG_NOSIGNAL);
  syscall(SYS_tgkill, pid, (pid_t)syscall(SYS_gettid), SIGABRT);
}
#endif

int main(int argc, char **argv) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (write(3, &now, sizeof now) != sizeof now)
    return 3;
#ifdef FLOOR
  floor_report(argc > 0 ? argv[0] : "");
#else
  (void)argc;
  (void)argv;
  overflow();
#endif
  return 1;
}
