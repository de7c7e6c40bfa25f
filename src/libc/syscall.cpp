#include "syscall.h"

#include <sys/syscall.h>

extern "C" {

// The handler's wait for another thread to take SIGABRT: the C library's
// poll is a cancellation point, and all of it in a static program for this.
int __GI_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  return static_cast<int>(
      __tavrin_syscall(SYS_poll, reinterpret_cast<long>(fds),
                       static_cast<long>(count), timeout_ms, 0, 0));
}

#if defined(__x86_64__)

long __tavrin_syscall(long number, long a, long b, long c, long d, long e) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}

#elif defined(__arm__)

// EABI: the number in r7, the arguments in r0 to r4. r7 is Thumb code's
// frame pointer, so the registers are moved by hand: number in r0, a to c
// in r1 to r3, d and e on the stack, above the four registers saved here.
__attribute__((naked)) long __tavrin_syscall(long, long, long, long, long,
                                             long) {
  __asm__ volatile("push {r4, r5, r7, lr}\n\t"
                   "mov r7, r0\n\t"
                   "mov r0, r1\n\t"
                   "mov r1, r2\n\t"
                   "mov r2, r3\n\t"
                   "ldr r3, [sp, #16]\n\t"
                   "ldr r4, [sp, #20]\n\t"
                   "svc #0\n\t"
                   "pop {r4, r5, r7, pc}\n\t");
}

#else
#error "no system call sequence for this architecture"
#endif
}
