// Process services of the handler as direct system calls: a program need
// not otherwise link them, and the C library's poll is a cancellation
// point. Nobody looks at their results, so they are the kernel's, -errno
// on failure. tgkill stays the C library's: the thread takes its SIGABRT
// in there, a frame a debugger names and walks out of in any build, where
// a routine of a stripped library would be one it cannot leave.

#include "syscall.h"

#include <sys/syscall.h>

#include "aliases.h"

extern "C" {

pid_t __GI_gettid(void) {
  return static_cast<pid_t>(tavrin_syscall(SYS_gettid));
}

int __GI_kill(pid_t pid, int sig) {
  return static_cast<int>(tavrin_syscall(SYS_kill, pid, sig));
}

// The wait for another thread to take SIGABRT.
int __GI_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  return static_cast<int>(tavrin_syscall(SYS_poll, reinterpret_cast<long>(fds),
                                         static_cast<long>(count), timeout_ms));
}
}
