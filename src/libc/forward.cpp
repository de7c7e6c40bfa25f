// The aliases, forwarded to the host C library's public functions.
//
// Each is a plain tail call; none adds state or a check of its own.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "aliases.h"

extern "C" {

ssize_t __GI_write(int fd, const void *buf, size_t count) {
  return write(fd, buf, count);
}

size_t __GI_strlen(const char *s) { return strlen(s); }

void *__GI_memset(void *s, int c, size_t n) { return memset(s, c, n); }

int __GI_sigprocmask(int how, const sigset_t *set, sigset_t *oldset) {
  return sigprocmask(how, set, oldset);
}

int __GI_sigaction(int signum, const struct sigaction *act,
                   struct sigaction *oldact) {
  return sigaction(signum, act, oldact);
}

pid_t __GI_getpid(void) { return getpid(); }

int __GI_tgkill(pid_t tgid, pid_t tid, int sig) {
  return tgkill(tgid, tid, sig);
}

void __GI__exit(int status) { _exit(status); }
}
