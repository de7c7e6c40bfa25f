// The runtime's signal calls against the real kernel: what the thread's
// mask holds after them, read back by the C library.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include "libc/aliases.h"

namespace {

tavrin_sigset every_signal() {
  tavrin_sigset set;
  for (unsigned long &w : set.word)
    w = ~0UL;
  return set;
}

// Runs on a thread of its own, so that the test's mask is left as it was.
template <typename Body> void on_a_thread(Body body) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void *b) -> void * {
                  (*static_cast<Body *>(b))();
                  return nullptr;
                },
                &body),
            0);
  pthread_join(thread, nullptr);
}

// What a thread's mask holds after it asked for every signal, by the
// C library's sigprocmask or by the runtime's.
sigset_t blocked_after(bool by_the_runtime) {
  sigset_t now;
  sigemptyset(&now);
  on_a_thread([&] {
    if (by_the_runtime) {
      tavrin_sigset all = every_signal();
      EXPECT_EQ(__GI_rt_sigprocmask(SIG_BLOCK, &all, nullptr), 0);
    } else {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
  });
  return now;
}

// Blocked, the C library's internal signals would leave another thread's
// setuid waiting for this one for ever. The rest is what the C library's
// own call blocks where it runs (qemu-arm keeps the last two for itself).
TEST(RtSigprocmask, BlocksWhatTheCLibraryBlocksAndNotItsOwnSignals) {
  sigset_t ours = blocked_after(true), theirs = blocked_after(false);
  for (int s = 1; s <= 64; ++s)
    EXPECT_EQ(sigismember(&ours, s), sigismember(&theirs, s)) << "signal " << s;
  EXPECT_EQ(sigismember(&ours, 32), 0);
  EXPECT_EQ(sigismember(&ours, 33), 0);
  EXPECT_EQ(sigismember(&ours, SIGHUP), 1);
  EXPECT_EQ(sigismember(&ours, SIGRTMIN + 1), 1);
}

TEST(RtSigprocmask, HandsBackTheMaskItReplaced) {
  on_a_thread([] {
    sigset_t only_abort;
    sigemptyset(&only_abort);
    sigaddset(&only_abort, SIGABRT);
    pthread_sigmask(SIG_SETMASK, &only_abort, nullptr);
    tavrin_sigset all = every_signal(), before = {};
    ASSERT_EQ(__GI_rt_sigprocmask(SIG_BLOCK, &all, &before), 0);
    tavrin_sigset abort_alone = {};
    abort_alone.word[0] = 1UL << (SIGABRT - 1);
    for (unsigned i = 0; i < sizeof before.word / sizeof before.word[0]; ++i)
      EXPECT_EQ(before.word[i], abort_alone.word[i]) << "word " << i;
  });
}

TEST(RtSigaction, SetsTheDefaultAction) {
  struct sigaction ignored = {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignored, nullptr), 0);
  const tavrin_sigaction by_default = {SIG_DFL, 0, nullptr, {}};
  ASSERT_EQ(__GI_rt_sigaction(SIGUSR2, &by_default), 0);
  struct sigaction now;
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(RtSigaction, AnswersABadSignalWithItsError) {
  const tavrin_sigaction by_default = {SIG_DFL, 0, nullptr, {}};
  EXPECT_EQ(__GI_rt_sigaction(SIGKILL, &by_default), -EINVAL);
}

} // namespace
