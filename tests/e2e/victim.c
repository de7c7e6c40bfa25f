/* A stack-protected program that damages its own stack in one of several
 * ways, chosen by its first argument. It is linked three ways: with the
 * static archive, with the shared library, and with the C library alone
 * (for LD_PRELOAD). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Weak, so that the copy linked with the C library alone still links: the
 * preloaded handler supplies it at run time. */
extern void __stack_smash_handler(const char *function_name, int unused)
    __attribute__((weak, noreturn));

/* How many bytes overflow() writes: 64 by default, far past the guard and
 * over the saved return address; with VICTIM_OFF_BY_ONE set, 9, which
 * changes only the guard's first byte and leaves the frame's way back
 * whole for a debugger. */
static size_t overflow_length = 64;

/* Writes past the end of an eight-byte array; the guard check on the way
 * out of this function fails. */
__attribute__((noinline)) static void overflow(void) {
  char buffer[8];
  for (size_t i = 0; i < overflow_length; ++i)
    ((volatile char *)buffer)[i] = 'A';
}

/* With VICTIM_DAMAGE_BEFORE_MAIN set to a stage's name, the damage is found
 * there, before main: "constructor" (below), "static-initialiser"
 * (victim_init.cpp) or "library-constructor" (early.c). */
void victim_damage_before_main(const char *stage) {
  const char *chosen = getenv("VICTIM_DAMAGE_BEFORE_MAIN");
  if (chosen != NULL && strcmp(chosen, stage) == 0)
    overflow();
}

__attribute__((constructor)) static void damage_in_constructor(void) {
  victim_damage_before_main("constructor");
}

static void say(const char *text) {
  if (write(2, text, strlen(text)) < 0) {
  }
}

static void own_abort_handler(int sig) {
  (void)sig;
  say("own handler ran\n");
  _exit(42);
}

/* With VICTIM_SHOW_TIDS set, each thread that is about to damage its stack
 * says so first, "tid N", so that a test can tell which thread found it. */
static int show_tids;

static void say_tid(void) {
  char line[32];
  int n = snprintf(line, sizeof line, "tid %ld\n", (long)gettid());
  if (show_tids && write(2, line, (size_t)n) < 0) {
  }
}

/* Small stacks keep the cores of many threads small (and quick to write on
 * an emulated board). */
static pthread_t start_thread(void *(*body)(void *), void *arg) {
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_create(&thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return thread;
}

static void *overflow_on_thread(void *barrier) {
  say_tid();
  if (barrier != NULL)
    pthread_barrier_wait(barrier);
  overflow();
  return NULL;
}

static int worker(void) {
  pthread_join(start_thread(overflow_on_thread, NULL), NULL);
  say("the worker returned\n");
  return 1;
}

/* The main thread keeps running on a CPU while the worker detects. */
_Noreturn static void worker_while_main_spins(void) {
  start_thread(overflow_on_thread, NULL);
  for (volatile unsigned long spin = 0;; ++spin) {
  }
}

/* Worker threads are often started with signals blocked; this one blocks
 * SIGABRT itself, and the main thread does not. */
static void *overflow_with_sigabrt_blocked(void *unused) {
  sigset_t set;
  (void)unused;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  say_tid();
  overflow();
  return NULL;
}

static int worker_blocking_sigabrt(void) {
  pthread_join(start_thread(overflow_with_sigabrt_blocked, NULL), NULL);
  say("the worker returned\n");
  return 1;
}

/* Main and the detecting thread block SIGABRT; a third thread, started
 * before main blocked it, does not, and must take the process's signal. */
static void *idle_thread(void *unused) {
  (void)unused;
  for (;;)
    pause();
  return NULL;
}

static int third_thread_takes_sigabrt(void) {
  sigset_t set;
  start_thread(idle_thread, NULL);
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  pthread_join(start_thread(overflow_with_sigabrt_blocked, NULL), NULL);
  say("the worker returned\n");
  return 1;
}

/* A real-time timer signal every millisecond, whose handler says "R" on
 * standard error: from the first tick on, until the damage, and it must
 * never run once the report has started. */
static volatile sig_atomic_t realtime_ticks;

static void realtime_handler(int sig) {
  (void)sig;
  ++realtime_ticks;
  if (write(2, "R", 1) < 0)
    _exit(3);
}

static int realtime_timer(void) {
  struct sigaction action;
  struct sigevent event;
  struct itimerspec every_ms = {{0, 1000000}, {0, 1000000}};
  timer_t timer;
  memset(&action, 0, sizeof action);
  action.sa_handler = realtime_handler;
  action.sa_flags = SA_RESTART;
  sigaction(SIGRTMIN, &action, NULL);
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
      timer_settime(timer, 0, &every_ms, NULL) != 0)
    return 3;
  while (realtime_ticks == 0) {
  }
  overflow();
  return 1;
}

/* The legacy entry with a function name of 'length' bytes, built here
 * (longer than a program's argument may be): nine-byte blocks, each its
 * own number in eight letters and a '.', so that no piece sent twice or
 * out of place reads the same. */
static int legacy_long(size_t length) {
  char *name = malloc(length + 1);
  if (name == NULL || __stack_smash_handler == NULL)
    return 3;
  for (size_t i = 0; i < length; ++i) {
    size_t block = i / 9, place = i % 9;
    for (size_t digit = place; digit < 7; ++digit)
      block /= 26;
    name[i] = place == 8 ? '.' : (char)('a' + block % 26);
  }
  name[length] = '\0';
  __stack_smash_handler(name, 0);
  return 1;
}

/* What /proc says of a process: the bytes it has written, and its state. */
static long written_by(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
  FILE *io = fopen(path, "r");
  long wchar = -1;
  if (io == NULL)
    return -1;
  while (fgets(text, sizeof text, io) != NULL)
    if (sscanf(text, "wchar: %ld", &wchar) == 1)
      break;
  fclose(io);
  return wchar;
}

static char state_of(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *stat = fopen(path, "r");
  char state = '?';
  if (stat == NULL)
    return state;
  if (fgets(text, sizeof text, stat) != NULL) {
    const char *after_name = strrchr(text, ')');
    if (after_name != NULL && after_name[1] == ' ')
      state = after_name[2];
  }
  fclose(stat);
  return state;
}

/* A helper process stops this one once its report is waiting for a busy
 * logger (its line written, and the process asleep), then lets it go on,
 * so that the wait's call is interrupted: once, for 5 ms, or with 'again'
 * every 2 ms for as long as the process lives (20 s at most), as a wait
 * retried after every interruption without a bound would never end. */
static int stopped_in_its_wait(int again) {
  pid_t parent = getpid();
  long before = written_by(parent);
  pid_t helper = fork();
  if (helper < 0 || before < 0)
    return 3;
  if (helper == 0) {
    int stopped = 0;
    /* Gone as soon as the report is over: a helper left polling would
     * slow every run after it. */
    for (int i = 0; i < 200000 && getppid() == parent; ++i) {
      if (!stopped && written_by(parent) > before && state_of(parent) == 'S') {
        say("[the report stopped in its wait]\n");
        stopped = 1;
      }
      if (!stopped) {
        usleep(100);
        continue;
      }
      kill(parent, SIGSTOP);
      usleep(again ? 1000 : 5000);
      kill(parent, SIGCONT);
      if (!again)
        _exit(0);
      usleep(1000);
    }
    _exit(stopped ? 0 : 1);
  }
  overflow();
  return 1;
}

/* A second thread that would run on: if it is still there after two
 * seconds, it says so and ends the process as a success. */
static void *run_on(void *unused) {
  (void)unused;
  sleep(2);
  say("the program ran on\n");
  exit(0);
}

/* The calls a filter can be set on, by name: the log path's and every
 * other the handler may make. "poll" and "clock_gettime" also name the
 * calls the C library may make in their place. */
static int call_numbers(const char *name, long numbers[2]) {
  static const struct {
    const char *name;
    long number;
  } calls[] = {
      {"socket", SYS_socket},
      {"setsockopt", SYS_setsockopt},
      {"connect", SYS_connect},
      {"sendmsg", SYS_sendmsg},
      {"close", SYS_close},
      {"clock_gettime", SYS_clock_gettime},
#ifdef SYS_clock_gettime64
      {"clock_gettime", SYS_clock_gettime64},
#endif
      {"openat", SYS_openat},
      {"writev", SYS_writev},
      {"getpid", SYS_getpid},
      {"gettid", SYS_gettid},
      {"tgkill", SYS_tgkill},
      {"tkill", SYS_tkill},
      {"kill", SYS_kill},
      {"clone", SYS_clone},
      {"futex", SYS_futex},
      {"nanosleep", SYS_nanosleep},
      {"prctl", SYS_prctl},
      {"seccomp", SYS_seccomp},
#ifdef SYS_fstat64
      {"fstat", SYS_fstat64},
#else
      {"fstat", SYS_fstat},
#endif
      {"rt_sigaction", SYS_rt_sigaction},
      {"rt_sigprocmask", SYS_rt_sigprocmask},
      {"write", SYS_write},
      {"poll", SYS_poll},
      {"poll", SYS_ppoll},
  };
  int found = 0;
  for (size_t i = 0; i < sizeof calls / sizeof calls[0] && found < 2; ++i)
    if (strcmp(calls[i].name, name) == 0)
      numbers[found++] = calls[i].number;
  return found;
}

static void own_sigsys_handler(int sig) {
  (void)sig;
  say("own SIGSYS handler ran\n");
}

static int run_mode(int argc, char **argv);

/* Installs a seccomp filter that meets each call named in 'calls' (names
 * apart by commas) with 'action' and allows every other, then finds the
 * damage, or runs the mode that follows; with 'threads' 2, a second thread
 * would run on. "errno" answers EPERM, "errno-N" the error N (0 included:
 * the call seems to succeed and returns 0). Exit 4: the kernel (or an
 * emulator) refused the filter. */
static int under_seccomp(const char *action_name, const char *calls,
                         int threads, int argc, char **argv) {
  unsigned action;
  unsigned flags = 0;
  if (strcmp(action_name, "kill-thread") == 0)
    action = SECCOMP_RET_KILL_THREAD;
  else if (strcmp(action_name, "kill-process") == 0)
    action = SECCOMP_RET_KILL_PROCESS;
  else if (strcmp(action_name, "trap") == 0 ||
           strcmp(action_name, "trap-handled") == 0)
    action = SECCOMP_RET_TRAP;
  else if (strcmp(action_name, "errno") == 0)
    action = SECCOMP_RET_ERRNO | EPERM;
  else if (strncmp(action_name, "errno-", 6) == 0)
    action = SECCOMP_RET_ERRNO | ((unsigned)atoi(action_name + 6) & 0xfff);
  else if (strcmp(action_name, "trace") == 0)
    action = SECCOMP_RET_TRACE;
  else if (strcmp(action_name, "user-notif") == 0) {
    action = SECCOMP_RET_USER_NOTIF;
    flags = SECCOMP_FILTER_FLAG_NEW_LISTENER;
  } else
    return 2;
  if (strcmp(action_name, "trap-handled") == 0) {
    struct sigaction handled;
    memset(&handled, 0, sizeof handled);
    handled.sa_handler = own_sigsys_handler;
    sigaction(SIGSYS, &handled, NULL);
  }
  /* Load the number; one test for each call met; allow; meet. */
  struct sock_filter program[64];
  unsigned length = 0, met = 0;
  long numbers[32];
  char names[256];
  snprintf(names, sizeof names, "%s", calls);
  for (char *name = strtok(names, ","); name != NULL;
       name = strtok(NULL, ",")) {
    long pair[2];
    int found = call_numbers(name, pair);
    if (found == 0 || met + (unsigned)found > 32)
      return 2;
    for (int i = 0; i < found; ++i)
      numbers[met++] = pair[i];
  }
  program[length++] = (struct sock_filter)BPF_STMT(
      BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
  for (unsigned i = 0; i < met; ++i)
    program[length++] = (struct sock_filter)BPF_JUMP(
        BPF_JMP | BPF_JEQ | BPF_K, (unsigned)numbers[i], met - i, 0);
  program[length++] =
      (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  program[length++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, action);
  struct sock_fprog filter = {(unsigned short)length, program};
  if (threads > 1)
    start_thread(run_on, NULL);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter) < 0) {
    /* On standard output: standard error may be made to take nothing. */
    printf("seccomp refused: %s\n", strerror(errno));
    fflush(stdout);
    return 4;
  }
  /* A listener's descriptor is held, never read: its calls wait. */
  if (argc > 0)
    return run_mode(argc, argv);
  overflow();
  return 1;
}

/* A bystander: waits to be killed, harms nobody. */
static void bystander(void) {
  for (;;)
    pause();
}

/* A line on standard output, which may take it where standard error is
 * made to take nothing. */
static void tell(const char *text) {
  if (write(1, text, strlen(text)) < 0) {
  }
}

/* How a bystander fared: still there, or how it ended. */
static void say_fate(const char *who, pid_t pid) {
  int status;
  char line[128];
  pid_t ended = waitpid(pid, &status, WNOHANG);
  if (ended == 0)
    snprintf(line, sizeof line, "%s: alive\n", who);
  else if (ended == pid && WIFSIGNALED(status))
    snprintf(line, sizeof line, "%s: killed by signal %d\n", who,
             WTERMSIG(status));
  else
    snprintf(line, sizeof line, "%s: gone\n", who);
  tell(line);
}

/* Runs the mode that follows in a PID namespace of its own, as its second
 * process, beside two bystanders: one in the program's process group, one
 * outside it. A kill of 0, of -1 or of a group reaches one of them and
 * never this machine's other processes. The first process of the
 * namespace says on standard output how each fared and what pid the
 * program had, then ends as the program did. Exit 4: no namespace could be made
 * here. */
static int contained(int argc, char **argv) {
  if (unshare(CLONE_NEWPID) != 0) {
    fprintf(stderr, "unshare refused: %s\n", strerror(errno));
    return 4;
  }
  pid_t keeper = fork();
  if (keeper < 0)
    return 3;
  if (keeper == 0) {
    int ready[2];
    if (pipe(ready) != 0)
      _exit(3);
    pid_t outsider = fork();
    if (outsider == 0)
      bystander();
    pid_t program = fork();
    if (program == 0) {
      close(ready[1]);
      setpgid(0, 0);
      char go;
      if (read(ready[0], &go, 1) != 1)
        _exit(3);
      _exit(run_mode(argc, argv));
    }
    setpgid(program, program);
    pid_t insider = fork();
    if (insider == 0) {
      setpgid(0, program);
      bystander();
    }
    setpgid(insider, program);
    char line[64];
    snprintf(line, sizeof line, "program: pid %d\n", (int)program);
    tell(line);
    if (write(ready[1], "g", 1) != 1)
      _exit(3);
    int status;
    if (waitpid(program, &status, 0) != program)
      _exit(3);
    usleep(20000);
    say_fate("bystander in its group", insider);
    say_fate("bystander outside it", outsider);
    kill(insider, SIGKILL);
    kill(outsider, SIGKILL);
    _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
  }
  int status;
  if (waitpid(keeper, &status, 0) != keeper || !WIFEXITED(status))
    return 3;
  int code = WEXITSTATUS(status);
  if (code <= 128)
    return code;
  signal(code - 128, SIG_DFL);
  raise(code - 128);
  return 3;
}

/* With exactly 'count' descriptors left to open below the limit on them,
 * as a server under a descriptor-exhaustion attack has: the gaps below the
 * highest open descriptor are filled, and the limit set just above. */
static int descriptors_left(int count, int argc, char **argv) {
  int highest = 2;
  for (int fd = 3; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) >= 0)
      highest = fd;
  for (int fd = 0; fd <= highest; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && fd != 2) {
      int filler = open("/dev/null", O_RDONLY);
      if (filler != fd && filler >= 0 && dup2(filler, fd) == fd)
        close(filler);
    }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 3;
  limit.rlim_cur = (rlim_t)(highest + 1 + count);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 3;
  if (argc > 0)
    return run_mode(argc, argv);
  overflow();
  return 1;
}

/* A server's shape: every thread blocks every signal, one waits for them
 * all and, on any, runs the program's shutdown and exits as a success;
 * a worker finds the damage. */
static void *wait_for_signals(void *unused) {
  sigset_t all;
  int sig;
  (void)unused;
  sigfillset(&all);
  if (sigwait(&all, &sig) == 0) {
    char line[64];
    int n = snprintf(line, sizeof line, "sigwait returned %d\n", sig);
    if (write(2, line, (size_t)n) < 0) {
    }
    exit(0);
  }
  return NULL;
}

static int sigwait_server(int waiter) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  if (waiter)
    start_thread(wait_for_signals, NULL);
  pthread_join(start_thread(overflow_on_thread, NULL), NULL);
  say("the worker returned\n");
  return 1;
}

/* The first process of a PID namespace of its own, as a container started
 * without an init runs its program, with a second thread that would run
 * on, or running the mode that follows: the kernel does not let that
 * process signal itself. The victim's own process waits for it and ends
 * as it did, saying how. Exit 4: no namespace could be made here. */
static int first_of_a_pid_namespace(int argc, char **argv) {
  if (unshare(CLONE_NEWPID) != 0) {
    fprintf(stderr, "unshare refused: %s\n", strerror(errno));
    return 4;
  }
  pid_t child = fork();
  if (child < 0)
    return 3;
  if (child == 0) {
    if (argc > 0)
      return run_mode(argc, argv);
    start_thread(run_on, NULL);
    overflow();
    return 1;
  }
  int status;
  if (waitpid(child, &status, 0) != child)
    return 3;
  if (WIFEXITED(status)) {
    fprintf(stderr, "pid 1 exited with status %d\n", WEXITSTATUS(status));
    return WEXITSTATUS(status);
  }
  fprintf(stderr, "pid 1 was killed by signal %d\n", WTERMSIG(status));
  signal(WTERMSIG(status), SIG_DFL);
  raise(WTERMSIG(status));
  return 3;
}

#ifndef VICTIM_FULLY_STATIC
/* Opens a plugin and runs it: the damage is found inside the plugin. */
static int run_plugin(const char *path) {
  void *plugin = dlopen(path, RTLD_NOW);
  void (*run)(void) =
      plugin != NULL ? (void (*)(void))dlsym(plugin, "plugin_run") : NULL;
  if (run == NULL) {
    fprintf(stderr, "cannot open the plugin: %s\n", dlerror());
    return 3;
  }
  run();
  return 1;
}
#endif

static int many_threads(int count) {
  static pthread_t threads[64];
  pthread_barrier_t barrier;
  if (count < 1 || count > 64)
    return 2;
  pthread_barrier_init(&barrier, NULL, (unsigned)count);
  for (int i = 0; i < count; ++i)
    threads[i] = start_thread(overflow_on_thread, &barrier);
  for (int i = 0; i < count; ++i)
    pthread_join(threads[i], NULL);
  say("every thread returned\n");
  return 1;
}

/* Calls overflow() with about `left` bytes of stack between it and the
 * guard page under a thread's stack: how little stack the failure path
 * needs shows as SIGABRT (enough) or SIGSEGV (not). */
static size_t stack_to_leave;

__attribute__((noinline)) static void overflow_with_stack_left(char *low) {
  char *here = __builtin_frame_address(0);
  size_t spare = (size_t)(here - low);
  if (spare > stack_to_leave) {
    volatile char *pad = __builtin_alloca(spare - stack_to_leave);
    pad[0] = 0;
  }
  overflow();
}

static void *near_the_guard(void *unused) {
  pthread_attr_t attr;
  void *base;
  size_t size;
  (void)unused;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &base, &size);
  overflow_with_stack_left(base);
  return NULL;
}

static int stack_left(size_t left) {
  pthread_t thread;
  pthread_attr_t attr;
  stack_to_leave = left;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_create(&thread, &attr, near_the_guard, NULL);
  pthread_join(thread, NULL);
  return 1;
}

/* Not a failure at all: sends a record to a stream logger and closes the
 * connection before its NUL, as a logger's reader must not take for a
 * record. */
static int unterminated_stream_record(void) {
  struct sockaddr_un address = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const char record[] = "<14>victim: cut short";
  if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0 ||
      write(fd, record, sizeof record - 1) < 0)
    return 3;
  close(fd);
  return 0;
}

/* SIGABRT blocked before the damage: in a single-threaded program that is
 * every thread. */
__attribute__((noinline)) static int abort_blocked(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  sigprocmask(SIG_BLOCK, &set, NULL);
  say_tid();
  overflow();
  return 1;
}

static int own_handler(void) {
  signal(SIGABRT, own_abort_handler);
  overflow();
  return 1;
}

static int legacy(const char *function_name, int value);

/* The same through the legacy entry, which locks down as the other. */
static int own_handler_legacy(void) {
  signal(SIGABRT, own_abort_handler);
  return legacy("frobnicate", 0);
}

static int legacy(const char *function_name, int value) {
  if (__stack_smash_handler == NULL) {
    say("no __stack_smash_handler\n");
    return 3;
  }
  __stack_smash_handler(function_name, value);
  return 1;
}

static void overflow_in_handler(int sig) {
  (void)sig;
  overflow();
}

/* The damage found in a signal handler that interrupted the program's own
 * syslog call, wherever inside it. */
_Noreturn static void during_syslog(void) {
  struct itimerval every_ms = {{0, 1000}, {0, 1000}};
  signal(SIGALRM, overflow_in_handler);
  openlog("victim", LOG_NDELAY, LOG_USER);
  setitimer(ITIMER_REAL, &every_ms, NULL);
  for (;;)
    syslog(LOG_DEBUG, "working %d", 1);
}

/* The damage found in a signal handler running on an alternate stack of
 * 'size' bytes, right above an inaccessible page: as a stack-overflow
 * handler or a program's small signal stack would find it. */
static int alternate_stack(size_t size) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t rounded = (size + page - 1) / page * page;
  char *base = mmap(NULL, rounded + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED || mprotect(base, page, PROT_NONE) != 0)
    return 3;
  stack_t stack = {.ss_sp = base + page, .ss_size = size, .ss_flags = 0};
  if (sigaltstack(&stack, NULL) != 0) {
    say("sigaltstack refused the size\n");
    return 4;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = overflow_in_handler;
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGUSR1, &action, NULL);
  raise(SIGUSR1);
  return 1;
}

/* After arming, any use of the heap is fatal in a way of its own. A fully
 * static program takes the C library's allocator whole, and has no hook. */
#ifndef VICTIM_FULLY_STATIC
static int heap_armed;

static void heap_used(void) {
  say("heap used on the failure path\n");
  _exit(99);
}

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);

void *malloc(size_t n) {
  if (heap_armed)
    heap_used();
  return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
  if (heap_armed)
    heap_used();
  return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
  if (heap_armed)
    heap_used();
  return __libc_realloc(p, n);
}

void free(void *p) {
  if (heap_armed)
    heap_used();
  __libc_free(p);
}

static int poisoned_heap(void) {
  heap_armed = 1;
  overflow();
  return 1;
}
#endif

/* Says on standard output which descriptors above standard error are open
 * as main starts: start-up must leave none of its own. */
static int descriptors_at_main(void) {
  for (int fd = 3; fd < 256; ++fd)
    if (fcntl(fd, F_GETFD) >= 0)
      printf("descriptor %d open\n", fd);
  return 0;
}

/* argv[0] is the mode, the rest its arguments. Never inlined: a core's
 * backtrace names it as the caller of the overflowing function. */
__attribute__((noinline)) static int run_mode(int argc, char **argv) {
  const char *mode = argv[0];
  if (strcmp(mode, "descriptors-at-main") == 0)
    return descriptors_at_main();
  if (strcmp(mode, "smash") == 0) {
    say_tid();
    overflow();
  } else if (strcmp(mode, "legacy") == 0)
    return legacy(argc > 1 ? argv[1] : "", argc > 2 ? atoi(argv[2]) : 0);
  else if (strcmp(mode, "abort-blocked") == 0)
    return abort_blocked();
  else if (strcmp(mode, "own-handler") == 0)
    return own_handler();
  else if (strcmp(mode, "own-handler-legacy") == 0)
    return own_handler_legacy();
  else if (strcmp(mode, "worker") == 0)
    return worker();
  else if (strcmp(mode, "worker-main-spins") == 0)
    worker_while_main_spins();
  else if (strcmp(mode, "unterminated-stream-record") == 0)
    return unterminated_stream_record();
  else if (strcmp(mode, "stack-left") == 0)
    return stack_left(argc > 1 ? (size_t)atol(argv[1]) : 4096);
  else if (strcmp(mode, "alternate-stack") == 0)
    return alternate_stack(argc > 1 ? (size_t)atol(argv[1]) : 8192);
  else if (strcmp(mode, "worker-blocks-sigabrt") == 0)
    return worker_blocking_sigabrt();
  else if (strcmp(mode, "third-thread-takes-sigabrt") == 0)
    return third_thread_takes_sigabrt();
  else if (strcmp(mode, "stopped-during-wait") == 0)
    return stopped_in_its_wait(0);
  else if (strcmp(mode, "stopped-again-and-again") == 0)
    return stopped_in_its_wait(1);
  else if (strcmp(mode, "realtime-timer") == 0)
    return realtime_timer();
  else if (strcmp(mode, "legacy-long") == 0)
    return legacy_long(argc > 1 ? (size_t)atol(argv[1]) : 1 << 20);
  else if (strcmp(mode, "stdin-closed") == 0) {
    close(0);
    overflow();
  } else if (strcmp(mode, "seccomp") == 0 && argc > 3)
    return under_seccomp(argv[1], argv[2], atoi(argv[3]), argc - 4, argv + 4);
  else if (strcmp(mode, "contained") == 0 && argc > 1)
    return contained(argc - 1, argv + 1);
  else if (strcmp(mode, "descriptors-left") == 0 && argc > 1)
    return descriptors_left(atoi(argv[1]), argc - 2, argv + 2);
#ifndef VICTIM_FULLY_STATIC
  else if (strcmp(mode, "plugin") == 0 && argc > 1)
    return run_plugin(argv[1]);
#endif
  else if (strcmp(mode, "pid-namespace-init") == 0)
    return first_of_a_pid_namespace(argc - 1, argv + 1);
  else if (strcmp(mode, "sigwait-server") == 0)
    return sigwait_server(1);
  else if (strcmp(mode, "all-signals-blocked") == 0)
    return sigwait_server(0);
  else if (strcmp(mode, "threads") == 0)
    return many_threads(argc > 1 ? atoi(argv[1]) : 16);
  else if (strcmp(mode, "during-syslog") == 0)
    during_syslog();
#ifndef VICTIM_FULLY_STATIC
  else if (strcmp(mode, "poisoned-heap") == 0)
    return poisoned_heap();
#endif
  else
    return 2;
  say("overflow returned\n");
  return 1;
}

int main(int argc, char **argv) {
  static char *smash[] = {"smash", NULL};
  show_tids = getenv("VICTIM_SHOW_TIDS") != NULL;
  if (getenv("VICTIM_OFF_BY_ONE") != NULL)
    overflow_length = 9;
  return argc > 1 ? run_mode(argc - 1, argv + 1) : run_mode(1, smash);
}
