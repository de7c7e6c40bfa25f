// System calls made directly, for the handler's own services.
//
// The C library's wrappers of socket, connect, sendmsg and the rest are
// cancellation points with locking around them, and a static program that
// never used them would carry them only for the failure path; the log path
// needs none of what they add. Each call is inlined where it is made, with
// its arguments in the registers the kernel reads them from. The result is
// the kernel's: a value, or -errno.
#ifndef TAVRIN_LIBC_SYSCALL_H
#define TAVRIN_LIBC_SYSCALL_H

#define TAVRIN_SYSCALL __attribute__((__always_inline__)) static inline

// One overload for each number of arguments, so that a call sets only the
// registers its system call reads.
#if defined(TAVRIN_SYSCALL_SEAM)

// For the formatter's fuzzer and tests alone: every system call of this
// layer goes to a function the test defines, which answers for the kernel.
// The product never defines the macro, and its code is the instructions
// below.
extern "C" long tavrin_seam_syscall(long number, long a, long b, long c, long d,
                                    long e, long f);

TAVRIN_SYSCALL long tavrin_syscall(long number, long a = 0, long b = 0,
                                   long c = 0, long d = 0, long e = 0,
                                   long f = 0) {
  return tavrin_seam_syscall(number, a, b, c, d, e, f);
}

#elif defined(__x86_64__)

#define TAVRIN_SYSCALL_CLOBBERS "rcx", "r11", "memory"

TAVRIN_SYSCALL long tavrin_syscall(long number) {
  register long rax __asm__("rax") = number;
  __asm__ volatile("syscall" : "+r"(rax) : : TAVRIN_SYSCALL_CLOBBERS);
  return rax;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a) {
  register long rax __asm__("rax") = number;
  register long rdi __asm__("rdi") = a;
  __asm__ volatile("syscall" : "+r"(rax) : "r"(rdi) : TAVRIN_SYSCALL_CLOBBERS);
  return rax;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b) {
  register long rax __asm__("rax") = number;
  register long rdi __asm__("rdi") = a;
  register long rsi __asm__("rsi") = b;
  __asm__ volatile("syscall"
                   : "+r"(rax)
                   : "r"(rdi), "r"(rsi)
                   : TAVRIN_SYSCALL_CLOBBERS);
  return rax;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c) {
  register long rax __asm__("rax") = number;
  register long rdi __asm__("rdi") = a;
  register long rsi __asm__("rsi") = b;
  register long rdx __asm__("rdx") = c;
  __asm__ volatile("syscall"
                   : "+r"(rax)
                   : "r"(rdi), "r"(rsi), "r"(rdx)
                   : TAVRIN_SYSCALL_CLOBBERS);
  return rax;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c,
                                   long d) {
  register long rax __asm__("rax") = number;
  register long rdi __asm__("rdi") = a;
  register long rsi __asm__("rsi") = b;
  register long rdx __asm__("rdx") = c;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "+r"(rax)
                   : "r"(rdi), "r"(rsi), "r"(rdx), "r"(r10)
                   : TAVRIN_SYSCALL_CLOBBERS);
  return rax;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c, long d,
                                   long e) {
  register long rax __asm__("rax") = number;
  register long rdi __asm__("rdi") = a;
  register long rsi __asm__("rsi") = b;
  register long rdx __asm__("rdx") = c;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "+r"(rax)
                   : "r"(rdi), "r"(rsi), "r"(rdx), "r"(r10), "r"(r8)
                   : TAVRIN_SYSCALL_CLOBBERS);
  return rax;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c, long d,
                                   long e, long f) {
  register long rax __asm__("rax") = number;
  register long rdi __asm__("rdi") = a;
  register long rsi __asm__("rsi") = b;
  register long rdx __asm__("rdx") = c;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "+r"(rax)
                   : "r"(rdi), "r"(rsi), "r"(rdx), "r"(r10), "r"(r8), "r"(r9)
                   : TAVRIN_SYSCALL_CLOBBERS);
  return rax;
}

#elif defined(__arm__)

// EABI: the number in r7, the arguments from r0 on, the result in r0.
TAVRIN_SYSCALL long tavrin_syscall(long number) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0");
  __asm__ volatile("svc #0" : "=r"(r0) : "r"(r7) : "memory");
  return r0;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7) : "memory");
  return r0;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7), "r"(r1) : "memory");
  return r0;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2) : "memory");
  return r0;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c,
                                   long d) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  __asm__ volatile("svc #0"
                   : "+r"(r0)
                   : "r"(r7), "r"(r1), "r"(r2), "r"(r3)
                   : "memory");
  return r0;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c, long d,
                                   long e) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  register long r4 __asm__("r4") = e;
  __asm__ volatile("svc #0"
                   : "+r"(r0)
                   : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4)
                   : "memory");
  return r0;
}

TAVRIN_SYSCALL long tavrin_syscall(long number, long a, long b, long c, long d,
                                   long e, long f) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  register long r4 __asm__("r4") = e;
  register long r5 __asm__("r5") = f;
  __asm__ volatile("svc #0"
                   : "+r"(r0)
                   : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5)
                   : "memory");
  return r0;
}

#else
#error "no system call sequence for this architecture"
#endif

// clone(2) for a job in a child: flags as the kernel takes them, the top
// of the child's stack, and the word CLONE_PARENT_SETTID and
// CLONE_CHILD_CLEARTID name. The child runs job(arg) on that stack and
// exits; the parent gets the child's id, or -errno.
#if defined(TAVRIN_SYSCALL_SEAM)
extern "C" long tavrin_seam_clone(unsigned long flags, void *stack_top,
                                  volatile int *tid, void (*job)(void *),
                                  void *arg);
inline long tavrin_clone(unsigned long flags, void *stack_top,
                         volatile int *tid, void (*job)(void *), void *arg) {
  return tavrin_seam_clone(flags, stack_top, tid, job, arg);
}
#else
extern "C" __attribute__((__visibility__("hidden"))) long
tavrin_clone(unsigned long flags, void *stack_top, volatile int *tid,
             void (*job)(void *), void *arg);
#endif

// A pointer as a system call's argument.
template <typename T> inline long word(T *pointer) {
  return reinterpret_cast<long>(pointer);
}

// Whether a result is an error rather than a value. Every call this layer
// makes answers a success with a descriptor, a count or zero, never with
// an address, so any negative result is -errno.
inline bool syscall_failed(long result) { return result < 0; }

#endif
