// Process services of the handler as direct system calls: a program need
// not otherwise link them, the C library's ppoll and write are cancellation
// points, and through the C library a lazily bound program would run the
// dynamic linker's resolver on the failure path. Their results are the
// kernel's, -errno on failure, with errno untouched.

#include "syscall.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include "aliases.h"

extern "C" {

ssize_t __GI_write(int fd, const void *buf, size_t count) {
  return tavrin_syscall(SYS_write, fd, word(buf), static_cast<long>(count));
}

// With offset -1, at the file's own position. The offset goes as two
// words; on a 64-bit kernel the low one holds all of it.
ssize_t __GI_pwritev2(int fd, const struct iovec *pieces, int count,
                      off_t offset, int flags) {
  unsigned long long position = static_cast<unsigned long long>(offset);
  return tavrin_syscall(SYS_pwritev2, fd, word(pieces), count,
                        static_cast<long>(position),
                        static_cast<long>(position >> 32), flags);
}

ssize_t __GI_send(int fd, const void *buf, size_t count, int flags) {
  return tavrin_syscall(SYS_sendto, fd, word(buf), static_cast<long>(count),
                        flags, 0);
}

// On 32-bit ARM the C library's struct stat64 is the kernel's, which
// fstat64 fills; on x86-64 it is the kernel's struct stat.
int __GI_fstat64(int fd, struct stat64 *status) {
#if defined(SYS_fstat64)
  return static_cast<int>(tavrin_syscall(SYS_fstat64, fd, word(status)));
#else
  return static_cast<int>(tavrin_syscall(SYS_fstat, fd, word(status)));
#endif
}

int __GI_close(int fd) {
  return static_cast<int>(tavrin_syscall(SYS_close, fd));
}

int __GI_open(const char *path, int flags) {
  return static_cast<int>(
      tavrin_syscall(SYS_openat, AT_FDCWD, word(path), flags));
}

int __GI_prctl(int option, unsigned long argument) {
  return static_cast<int>(
      tavrin_syscall(SYS_prctl, option, static_cast<long>(argument)));
}

int __GI_seccomp(unsigned operation, unsigned flags, void *args) {
  return static_cast<int>(
      tavrin_syscall(SYS_seccomp, operation, flags, word(args)));
}

pid_t __GI_getpid(void) {
  return static_cast<pid_t>(tavrin_syscall(SYS_getpid));
}

pid_t __GI_gettid(void) {
  return static_cast<pid_t>(tavrin_syscall(SYS_gettid));
}

int __GI_tkill(pid_t tid, int sig) {
  return static_cast<int>(tavrin_syscall(SYS_tkill, tid, sig));
}

// The wait for standard error.
int __GI_ppoll(struct pollfd *fds, nfds_t count,
               struct tavrin_timespec *time_left) {
  return static_cast<int>(tavrin_syscall(
      SYS_ppoll, word(fds), static_cast<long>(count), word(time_left), 0, 0));
}

// exit_group: every thread ends, as with the C library's _exit.
void __GI__exit(int status) {
  for (;;)
    tavrin_syscall(SYS_exit_group, status);
}
}
