// System calls made directly, for the runtime's log path.
//
// The C library's wrappers of socket, connect, sendmsg and the rest are
// cancellation points with locking around them, and a static program that
// never used them would carry them only for the failure path; the log path
// needs none of what they add. The result is the kernel's: a value, or
// -errno.
#ifndef TAVRIN_LIBC_SYSCALL_H
#define TAVRIN_LIBC_SYSCALL_H

#include "aliases.h"

extern "C" TAVRIN_HIDDEN long __tavrin_syscall(long number, long a, long b,
                                               long c, long d, long e);

// Whether a result is an error rather than a value.
inline bool syscall_failed(long result) { return result < 0 && result > -4096; }

#endif
