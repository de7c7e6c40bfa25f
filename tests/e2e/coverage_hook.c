/* The coverage build's tgkill: the handler sends its directed SIGABRT
 * through tgkill, and a process that dies by the signal never writes its
 * coverage counters, so they are written here first. */
#define _GNU_SOURCE
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void __gcov_dump(void);

int tgkill(pid_t tgid, pid_t tid, int sig) {
  __gcov_dump();
  return (int)syscall(SYS_tgkill, tgid, tid, sig);
}
