// The signal services of the handler, as the runtime's own: direct system
// calls on the kernel's 8-byte set. An error is returned as the system
// calls of this layer return theirs, -errno.

#include <signal.h>
#include <sys/syscall.h>

#include "aliases.h"
#include "syscall.h"

namespace {

constexpr unsigned word_bits = 8 * sizeof(unsigned long);
constexpr unsigned set_words = sizeof(tavrin_sigset) / sizeof(unsigned long);

// Bits of signals 32 and 33, by word.
constexpr unsigned long reserved_bits(unsigned word) {
  unsigned long bits = 0;
  for (unsigned signal = 32; signal <= 33; ++signal)
    if ((signal - 1) / word_bits == word)
      bits |= 1UL << ((signal - 1) % word_bits);
  return bits;
}

void allowed(const tavrin_sigset &set, tavrin_sigset &to) {
  for (unsigned i = 0; i < set_words; ++i)
    to.word[i] = set.word[i] & ~reserved_bits(i);
}

} // namespace

extern "C" {

int __GI_rt_sigprocmask(int how, const tavrin_sigset *set,
                        tavrin_sigset *oldset) {
  tavrin_sigset k;
  if (set != nullptr)
    allowed(*set, k);
  return static_cast<int>(tavrin_syscall(SYS_rt_sigprocmask, how,
                                         set != nullptr ? word(&k) : 0,
                                         word(oldset), sizeof(tavrin_sigset)));
}

int __GI_rt_sigaction(int signum, const tavrin_sigaction *act) {
  tavrin_sigaction k;
  if (act != nullptr) {
    k = *act;
    allowed(act->mask, k.mask);
  }
  return static_cast<int>(tavrin_syscall(SYS_rt_sigaction, signum,
                                         act != nullptr ? word(&k) : 0, 0,
                                         sizeof(tavrin_sigset)));
}
}
