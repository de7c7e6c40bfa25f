// sigfillset and sigdelset, as plain bit operations on the set. An error
// is returned as the system calls of this layer return theirs, -errno.
//
// The C library's own also leave out the signals it keeps for itself; its
// sigprocmask takes those out of any set it is given, and the handler's
// other set is the mask of a default action, which no handler ever runs
// under.

#include <errno.h>
#include <signal.h>

#include "aliases.h"

namespace {

constexpr unsigned word_bits = 8 * sizeof(unsigned long);
constexpr unsigned set_words = sizeof(sigset_t) / sizeof(unsigned long);

} // namespace

extern "C" {

int __GI_sigfillset(sigset_t *set) {
  for (unsigned i = 0; i < set_words; ++i)
    set->__val[i] = ~0UL;
  return 0;
}

int __GI_sigdelset(sigset_t *set, int signum) {
  unsigned bit = static_cast<unsigned>(signum) - 1;
  if (bit >= set_words * word_bits)
    return -EINVAL;
  set->__val[bit / word_bits] &= ~(1UL << (bit % word_bits));
  return 0;
}
}
