/* Times, for bench/death.sh, each program from the moment it stamps the
 * monotonic clock on descriptor 3 (just before its guard is damaged) to
 * its death as the parent's waitpid sees it, and to its record's arrival
 * at a datagram logger this program holds at /dev/log, in a mount
 * namespace of its own (the machine's /dev/log is never touched). RUNS
 * rounds, each running every program once, in an order that turns from
 * round to round; then the median time of each, and of each program's
 * time over the first program's in the same round, with its spread.
 *
 * usage: timer RUNS [-e EMULATOR-WORD]... PROGRAM...   (as root) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double ms_between(struct timespec a, struct timespec b) {
  return (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
}

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double quantile(double *values, int n, double q) {
  qsort(values, (size_t)n, sizeof *values, compare);
  return values[(int)(q * (n - 1) + 0.5)];
}

static int logger_at_dev_log(void) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    perror("timer: a private /dev (run as root)");
    exit(2);
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un at = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
  if (fd < 0 || bind(fd, (struct sockaddr *)&at, sizeof at) != 0) {
    perror("timer: /dev/log");
    exit(2);
  }
  return fd;
}

/* One run of argv: its time to death and to its record, in ms (-1: none). */
static int run_once(char **argv, const char *label, int logger, double *death,
                    double *record) {
  int stamp[2], error[2];
  if (pipe2(stamp, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(stamp[1], 3);
    dup2(error[1], 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(stamp[1]);
  close(error[1]);
  // The program's own struct timespec: two 32-bit words on ARM.
  struct timespec t0, now;
  union {
    struct timespec native;
    int words[2];
  } stamped;
  ssize_t got = read(stamp[0], &stamped, sizeof stamped);
  close(stamp[0]);
  if (got == sizeof stamped.words) {
    t0.tv_sec = stamped.words[0];
    t0.tv_nsec = stamped.words[1];
    got = sizeof t0;
  } else {
    t0 = stamped.native;
  }
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  *record = -1;
  *death = -1;
  char buffer[4096];
  while (*death < 0) {
    struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {logger, POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0)
      break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (fds[1].revents & POLLIN)
      while (recv(logger, buffer, sizeof buffer, 0) > 0)
        if (*record < 0 && got == sizeof t0)
          *record = ms_between(t0, now);
    if (fds[0].revents & POLLIN) {
      int status;
      waitpid(pid, &status, 0);
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (got == sizeof t0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        *death = ms_between(t0, now);
      else {
        fprintf(stderr, "timer: %s did not die by SIGABRT (status %#x)\n", label, status);
        break;
      }
    }
  }
  // A record sent just before the death may still wait in the queue.
  clock_gettime(CLOCK_MONOTONIC, &now);
  while (recv(logger, buffer, sizeof buffer, 0) > 0)
    if (*record < 0 && got == sizeof t0)
      *record = ms_between(t0, now);
  while (read(error[0], buffer, sizeof buffer) > 0) {
  }
  close(error[0]);
  close(pidfd);
  return *death < 0 ? -1 : 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: timer RUNS [-e EMULATOR-WORD]... PROGRAM...\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  char *emulator[8];
  int emulator_words = 0, first = 2;
  while (first + 1 < argc && strcmp(argv[first], "-e") == 0 && emulator_words < 8) {
    emulator[emulator_words++] = argv[first + 1];
    first += 2;
  }
  int programs = argc - first;
  if (runs < 1 || programs < 1 || programs > 8)
    return 2;
  int logger = logger_at_dev_log();
  double *death = calloc((size_t)(runs * programs), sizeof(double));
  double *record = calloc((size_t)(runs * programs), sizeof(double));
  double *scratch = calloc((size_t)runs, sizeof(double));
  for (int run = 0; run < runs; ++run)
    for (int k = 0; k < programs; ++k) {
      int p = (run + k) % programs; // the order turns each round
      char *command[12];
      int n = 0;
      for (int w = 0; w < emulator_words; ++w)
        command[n++] = emulator[w];
      command[n++] = argv[first + p];
      command[n] = NULL;
      if (run_once(command, argv[first + p], logger, &death[run * programs + p],
                   &record[run * programs + p]) != 0)
        return 1;
    }
  printf("%d rounds; from the stamp before the damage, in ms: median (p10-p90)\n", runs);
  for (int p = 0; p < programs; ++p) {
    for (int run = 0; run < runs; ++run)
      scratch[run] = death[run * programs + p];
    double p10 = quantile(scratch, runs, 0.1), p50 = quantile(scratch, runs, 0.5),
           p90 = quantile(scratch, runs, 0.9);
    int with_record = 0;
    for (int run = 0; run < runs; ++run)
      if (record[run * programs + p] >= 0)
        scratch[with_record++] = record[run * programs + p];
    printf("%-40s death %.3f (%.3f-%.3f)", argv[first + p], p50, p10, p90);
    if (with_record > 0)
      printf("; record %.3f, in %d of %d runs\n", quantile(scratch, with_record, 0.5),
             with_record, runs);
    else
      printf("; no record\n");
  }
  for (int p = 1; p < programs; ++p) {
    for (int run = 0; run < runs; ++run)
      scratch[run] = death[run * programs] / death[run * programs + p];
    printf("%s / %s, paired by round: median %.3f (p10 %.3f, p90 %.3f)\n", argv[first],
           argv[first + p], quantile(scratch, runs, 0.5), quantile(scratch, runs, 0.1),
           quantile(scratch, runs, 0.9));
  }
  return 0;
}
