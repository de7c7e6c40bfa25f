/* A stack-protected program that reads back, from inside the dying
 * process, what the handler's lockdown left: it defines tgkill, through
 * which the handler sends its directed SIGABRT after the report, prints
 * the thread's blocked signals and SIGABRT's action as the C library reads
 * them, then sends the signal itself. Before the damage it installs a
 * handler of its own for SIGABRT, which the lockdown must replace.
 *
 * Output, one line each, on descriptor 2:
 *   unblocked: <signals 1-64 not blocked>
 *   sigabrt: handler <default|ignore|other> flags <hex> mask-lacks: <...>
 *   controlling terminal: <yes|no>
 *
 * With READBACK_SETSID set it first starts a session of its own, with no
 * controlling terminal: one the report's console could become.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void say(const char *text) {
  if (write(2, text, strlen(text)) < 0)
    _exit(3);
}

static void list_missing(const sigset_t *set) {
  char number[8];
  for (int signal = 1; signal <= 64; ++signal)
    if (sigismember(set, signal) != 1) {
      snprintf(number, sizeof number, " %d", signal);
      say(number);
    }
  say("\n");
}

int tgkill(pid_t tgid, pid_t tid, int sig) {
  sigset_t blocked;
  struct sigaction action;
  char line[64];
  sigprocmask(SIG_BLOCK, NULL, &blocked);
  sigaction(SIGABRT, NULL, &action);
  say("unblocked:");
  list_missing(&blocked);
  snprintf(line, sizeof line, "sigabrt: handler %s flags %#x mask-lacks:",
           action.sa_handler == SIG_DFL   ? "default"
           : action.sa_handler == SIG_IGN ? "ignore"
                                          : "other",
           (unsigned)action.sa_flags);
  say(line);
  list_missing(&action.sa_mask);
  int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  say(tty >= 0 ? "controlling terminal: yes\n" : "controlling terminal: no\n");
  return (int)syscall(SYS_tgkill, tgid, tid, sig);
}

static void own_handler(int sig) {
  (void)sig;
  say("own handler ran\n");
}

/* Read at run time: with a constant bound, clang keeps only the stores
 * that stay inside the array. */
static volatile size_t overflow_length = 64;

__attribute__((noinline)) static void overflow(void) {
  char buffer[8];
  for (size_t i = 0; i < overflow_length; ++i)
    ((volatile char *)buffer)[i] = 'A';
}

int main(void) {
  struct sigaction mine;
  if (getenv("READBACK_SETSID") != NULL && setsid() < 0)
    return 3;
  memset(&mine, 0, sizeof mine);
  mine.sa_handler = own_handler;
  mine.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(SIGABRT, &mine, NULL);
  overflow();
  return 1;
}
