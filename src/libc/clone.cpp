// clone(2) with a job for the child, which C cannot write: the child
// starts on a stack of its own in the middle of this function, and must
// run the job and exit without returning into a frame that is not its.
// Registers that the system call keeps carry the job across it. A zero
// from the kernel is taken for the child's only on the child's stack: a
// filter that answers clone with 0 would otherwise run the job, and then
// exit, on the caller's thread.

#include "syscall.h"

#include <sys/syscall.h>

#define TAVRIN_STRING(x) #x
#define TAVRIN_NUMBER(x) TAVRIN_STRING(x)

#if defined(__x86_64__)

// flags rdi, stack rsi, tid rdx, job rcx, arg r8. The kernel takes flags,
// stack, parent's tid, child's tid (r10) and TLS (r8, unread without
// CLONE_SETTLS); the job waits in r9. The child starts with rsp at the
// stack's top, which rsi still holds.
extern "C" __attribute__((__naked__)) long
tavrin_clone(unsigned long, void *, volatile int *, void (*)(void *), void *) {
  // clang-format off
  __asm__("mov %rcx, %r9\n\t"
          "mov %rdx, %r10\n\t"
          "mov $" TAVRIN_NUMBER(SYS_clone) ", %eax\n\t"
          "syscall\n\t"
          "test %rax, %rax\n\t"
          "jnz 1f\n\t"
          "cmp %rsp, %rsi\n\t"
          "jne 1f\n\t"
          "xor %ebp, %ebp\n\t"
          "mov %r8, %rdi\n\t"
          "call *%r9\n\t"
          "mov $" TAVRIN_NUMBER(SYS_exit) ", %eax\n\t"
          "xor %edi, %edi\n\t"
          "syscall\n\t"
          "hlt\n"
          "1:\n\t"
          "ret");
  // clang-format on
}

#elif defined(__arm__)

// flags r0, stack r1, tid r2, job r3, arg on the stack. The kernel takes
// flags, stack, parent's tid, TLS (r3, unread without CLONE_SETTLS) and
// child's tid (r4); the job and its argument wait in r5 and r6. The child
// starts with sp at the stack's top, which r1 still holds.
extern "C" __attribute__((__naked__)) long
tavrin_clone(unsigned long, void *, volatile int *, void (*)(void *), void *) {
  // clang-format off
  __asm__("push {r4, r5, r6, r7}\n\t"
          "ldr r6, [sp, #16]\n\t"
          "mov r5, r3\n\t"
          "mov r4, r2\n\t"
          "mov r7, #" TAVRIN_NUMBER(SYS_clone) "\n\t"
          "svc #0\n\t"
          "cmp r0, #0\n\t"
          "bne 1f\n\t"
          "cmp sp, r1\n\t"
          "bne 1f\n\t"
          "mov r0, r6\n\t"
          "blx r5\n\t"
          "mov r0, #0\n\t"
          "mov r7, #" TAVRIN_NUMBER(SYS_exit) "\n\t"
          "svc #0\n"
          "1:\n\t"
          "pop {r4, r5, r6, r7}\n\t"
          "bx lr");
  // clang-format on
}

#else
#error "no clone sequence for this architecture"
#endif
