// The signal services of the handler, as the runtime's own: sigfillset and
// sigdelset as plain bit operations on the set, sigprocmask and sigaction
// as direct system calls. An error is returned as the system calls of this
// layer return theirs, -errno.
//
// The C library's sigprocmask and sigaction copy its 128-byte sigset_t and
// its struct sigaction into frames of their own below the caller's, which
// already holds both, on a stack that may be nearly gone; the kernel takes
// an 8-byte set. The C library's two internal signals (32, for thread
// cancellation, and 33, for set*id across threads) are left out of any mask
// set here, as its own sigprocmask leaves them out: blocked, another
// thread's setuid would wait for this one forever.

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>

#include "aliases.h"
#include "syscall.h"

namespace {

constexpr unsigned word_bits = 8 * sizeof(unsigned long);
constexpr unsigned set_words = sizeof(sigset_t) / sizeof(unsigned long);

// The kernel's signal set: signals 1 to 64, as its own words.
constexpr unsigned kernel_set_words = 64 / word_bits;
struct kernel_set {
  unsigned long word[kernel_set_words];
};

// The kernel's struct sigaction for rt_sigaction, on x86-64 and ARM alike;
// on 32-bit ARM the mask is two 4-byte words right after the restorer.
struct kernel_action {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  kernel_set mask;
};

// Bits of signals 32 and 33, by kernel word.
constexpr unsigned long reserved_bits(unsigned word) {
  unsigned long bits = 0;
  for (unsigned signal = 32; signal <= 33; ++signal)
    if ((signal - 1) / word_bits == word)
      bits |= 1UL << ((signal - 1) % word_bits);
  return bits;
}

void to_kernel(const sigset_t &set, kernel_set &k) {
  for (unsigned i = 0; i < kernel_set_words; ++i)
    k.word[i] = set.__val[i] & ~reserved_bits(i);
}

} // namespace

extern "C" {

int __GI_sigfillset(sigset_t *set) {
  for (unsigned i = 0; i < set_words; ++i)
    set->__val[i] = ~0UL;
  return 0;
}

int __GI_sigismember(const sigset_t *set, int signum) {
  unsigned bit = static_cast<unsigned>(signum) - 1;
  if (bit >= set_words * word_bits)
    return -EINVAL;
  return (set->__val[bit / word_bits] >> (bit % word_bits)) & 1;
}

int __GI_sigdelset(sigset_t *set, int signum) {
  unsigned bit = static_cast<unsigned>(signum) - 1;
  if (bit >= set_words * word_bits)
    return -EINVAL;
  set->__val[bit / word_bits] &= ~(1UL << (bit % word_bits));
  return 0;
}

// The mask it replaces is handed back when asked for: what the kernel
// holds, signals 1 to 64, the rest of the set empty.
int __GI_sigprocmask(int how, const sigset_t *set, sigset_t *oldset) {
  kernel_set k, before = {};
  if (set != nullptr)
    to_kernel(*set, k);
  int result = static_cast<int>(tavrin_syscall(
      SYS_rt_sigprocmask, how, set != nullptr ? word(&k) : 0,
      oldset != nullptr ? word(&before) : 0, sizeof(kernel_set)));
  if (result == 0 && oldset != nullptr)
    for (unsigned i = 0; i < set_words; ++i)
      oldset->__val[i] = i < kernel_set_words ? before.word[i] : 0;
  return result;
}

// Installs what it is given, as the kernel takes it; the action it
// replaces is not handed back (a request for it fails with -EINVAL). A handler
// other than SIG_DFL or SIG_IGN needs SA_RESTORER and a restorer on x86-64,
// which the C library adds and this layer does not: its callers set default
// actions.
int __GI_sigaction(int signum, const struct sigaction *act,
                   // cppcheck-suppress constParameter
                   struct sigaction *oldact) {
  if (oldact != nullptr)
    return -EINVAL;
  kernel_action k;
  if (act != nullptr) {
    k.handler = act->sa_handler;
    k.flags = static_cast<unsigned long>(act->sa_flags);
    k.restorer = act->sa_restorer;
    to_kernel(act->sa_mask, k.mask);
  }
  return static_cast<int>(tavrin_syscall(SYS_rt_sigaction, signum,
                                         act != nullptr ? word(&k) : 0, 0,
                                         sizeof(kernel_set)));
}
}
