/* A stack-protected program for bench/death.sh: it stamps the monotonic
 * clock on descriptor 3 just before it damages its guard, then dies by the
 * handler it is linked with. Built with FLOOR it damages nothing and makes,
 * itself, the calls a report cannot do without (the lockdown's two, the
 * four writes, getpid, socket, sendmsg, gettid, tgkill) against the same
 * logger, then dies by SIGABRT as the default handler does: the floor no
 * handler that sends a record can go below. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
static void floor_report(const char *name) {
  sigset_t all_but_abort;
  sigfillset(&all_but_abort);
  sigdelset(&all_but_abort, SIGABRT);
  sigprocmask(SIG_BLOCK, &all_but_abort, NULL);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGABRT, &dfl, NULL);
  const char *pieces[] = {"stack smashing detected: ", name, " terminated",
                          "()\n"};
  for (int i = 0; i < 4; ++i)
    if (write(2, pieces[i], strlen(pieces[i])) < 0) {
    }
  pid_t pid = (pid_t)syscall(SYS_getpid);
  char label[32];
  int n = snprintf(label, sizeof label, "[%d]: ", (int)pid);
  struct iovec record[] = {
      {"<14>", 4},
      {"ssp", 3},
      {label, (size_t)n},
      {(void *)pieces[0], strlen(pieces[0])},
      {(void *)name, strlen(name)},
      {(void *)pieces[2], strlen(pieces[2])},
      {"()", 2},
  };
  struct sockaddr_un logger = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
  struct msghdr message = {.msg_name = &logger,
                           .msg_namelen = sizeof logger,
                           .msg_iov = record,
                           .msg_iovlen = 7};
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sendmsg(fd, &message, MSG_NOSIGNAL);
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
