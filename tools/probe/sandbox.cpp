// One run: a private /dev and a logger for it, the program started in a
// namespace where that /dev is its own, what it writes gathered until it
// ends, then the records, the console and the core collected.
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "loggers.h"
#include "private_dev.h"
#include "util.h"

extern char **environ;

namespace tavrin::probe {
namespace {

bool is_qemu(const std::vector<std::string> &emulator) {
  if (emulator.empty())
    return false;
  const std::string &first = emulator.front();
  std::string base = first.substr(first.rfind('/') + 1);
  return base.rfind("qemu-", 0) == 0;
}

struct launch {
  std::string file;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

launch plan_launch(const std::string &program,
                   const std::vector<std::string> &argv,
                   const Options &options) {
  launch l;
  for (char **e = environ; *e != nullptr; ++e)
    l.env.emplace_back(*e);
  if (options.emulator.empty()) {
    l.file = program;
    l.argv = argv;
    l.env.insert(l.env.end(), options.extra_env.begin(),
                 options.extra_env.end());
    return l;
  }
  l.file = options.emulator.front();
  l.argv = options.emulator;
  if (is_qemu(options.emulator)) {
    // The guest's environment and argv[0] are qemu's to set: the extra
    // variables (LD_PRELOAD above all) must not apply to qemu itself.
    for (const std::string &e : options.extra_env) {
      l.argv.push_back("-E");
      l.argv.push_back(e);
    }
    if (!argv.empty()) {
      l.argv.push_back("-0");
      l.argv.push_back(argv.front());
    }
  } else {
    l.env.insert(l.env.end(), options.extra_env.begin(),
                 options.extra_env.end());
  }
  l.argv.push_back(program);
  for (size_t i = 1; i < argv.size(); ++i)
    l.argv.push_back(argv[i]);
  return l;
}

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (std::string &s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Status from the child before exec: 'N' and a reason when the sandbox
// could not be made, 'E' and an errno when exec failed.
void report_to_parent(int fd, char kind, const std::string &text) {
  std::string message(1, kind);
  message += text;
  message += '\n';
  if (write(fd, message.data(), message.size()) < 0) {
  }
}

// execvpe without its fallback to the shell: a file the kernel will not
// run (a foreign binary above all) is reported as it is, not handed to
// /bin/sh as a script. Returns with errno set.
void exec_on_path(const std::string &file, char *const argv[],
                  char *const env[]) {
  if (file.find('/') != std::string::npos) {
    execve(file.c_str(), argv, env);
    return;
  }
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int first_error = ENOENT;
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
    execve(candidate.c_str(), argv, env);
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES)
      return;
    if (errno == EACCES)
      first_error = EACCES;
    at = end + 1;
  }
  errno = first_error;
}

[[noreturn]] void run_child(launch &l, const PrivateDev &dev, bool use_sandbox,
                            const Options &options, int status_fd, int error_fd,
                            int output_fd) {
  std::string error;
  const std::string &dir = dev.dir;
  Namespace how;
  how.pass_system_log = options.logger == Logger::system;
  how.console_device = dev.console_device;
  if (use_sandbox && !enter_private_dev(dir, how, error)) {
    report_to_parent(status_fd, 'N', error);
    if (options.require_sandbox)
      _exit(126);
  }

  // A clean start: default actions, nothing blocked, cores only if asked.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct rlimit core;
  getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur =
      options.core_dir.empty() && !options.allow_core ? 0 : core.rlim_max;
  setrlimit(RLIMIT_CORE, &core);
  if (!options.core_dir.empty() && chdir(options.core_dir.c_str()) != 0) {
    report_to_parent(status_fd, 'E', std::to_string(errno));
    _exit(127);
  }

  if (output_fd >= 0) {
    dup2(output_fd, 1);
    close(output_fd);
  }
  if (options.error_output == ErrorOutput::closed) {
    close(2);
  } else {
    dup2(error_fd, 2);
    close(error_fd);
  }

  std::vector<char *> argv = c_strings(l.argv);
  std::vector<char *> env = c_strings(l.env);
  exec_on_path(l.file, argv.data(), env.data());
  report_to_parent(status_fd, 'E', std::to_string(errno));
  _exit(127);
}

// The bytes put into a standard error that cannot take more.
constexpr char filler = '.';

// Fills a descriptor until it would block; the description's own flags
// stay as they were.
void fill_up(int fd, bool socket) {
  char block[4096];
  memset(block, filler, sizeof block);
  int flags = fcntl(fd, F_GETFL);
  if (!socket)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (size_t size = sizeof block; size > 0; size /= 2)
    while ((socket ? send(fd, block, size, MSG_DONTWAIT)
                   : write(fd, block, size)) > 0) {
    }
  if (!socket)
    fcntl(fd, F_SETFL, flags);
}

// A standard error read only after the run, most of them unable to take a
// byte: [0] the probe's end (-1 for none), [1] the program's.
bool make_stuck_error_output(ErrorOutput kind, int fds[2], std::string &error) {
  if (kind == ErrorOutput::file) {
    char path[] = "/tmp/tavrin-probe-stderr-XXXXXX";
    fds[1] = mkostemp(path, O_CLOEXEC);
    fds[0] = fds[1] < 0 ? -1 : open(path, O_RDONLY | O_CLOEXEC);
    if (fds[1] >= 0)
      unlink(path);
    if (fds[0] < 0) {
      error = errno_text("a file for standard error");
      return false;
    }
    return true;
  }
  if (kind == ErrorOutput::full_eventfd) {
    fds[0] = -1;
    fds[1] = eventfd(0, EFD_CLOEXEC);
    uint64_t brim = UINT64_MAX - 1;
    if (fds[1] < 0 || write(fds[1], &brim, sizeof brim) != sizeof brim) {
      error = errno_text("eventfd");
      return false;
    }
    return true;
  }
  if (kind == ErrorOutput::full_socket || kind == ErrorOutput::socket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error = errno_text("socketpair");
      return false;
    }
    if (kind == ErrorOutput::full_socket)
      fill_up(fds[1], true);
    return true;
  }
  if (kind == ErrorOutput::full_pipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error = errno_text("pipe");
      return false;
    }
    fill_up(fds[1], false);
    return true;
  }
  fds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[0] < 0 || grantpt(fds[0]) != 0 || unlockpt(fds[0]) != 0) {
    error = errno_text("posix_openpt");
    return false;
  }
  fds[1] = open(ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios raw;
  if (fds[1] < 0 || tcgetattr(fds[1], &raw) != 0) {
    error = errno_text("the pty's terminal");
    return false;
  }
  cfmakeraw(&raw);
  if (tcsetattr(fds[1], TCSANOW, &raw) != 0 ||
      (kind == ErrorOutput::held_pty && tcflow(fds[1], TCOOFF) != 0)) {
    error = errno_text("tcflow");
    return false;
  }
  return true;
}

bool is_stuck(ErrorOutput kind) {
  return kind != ErrorOutput::pipe && kind != ErrorOutput::closed &&
         kind != ErrorOutput::broken_pipe;
}

// Senders that keep the logger busy: each sends as fast as the logger
// takes records, blocking when it does not, until it is stopped.
struct Flood {
  std::vector<pid_t> senders;

  void start(const std::string &socket, int count) {
    std::string record = std::string("<15>") + probe_tag + ": flood";
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        while (send_datagram(socket, record)) {
        }
        _exit(0);
      }
      if (pid > 0)
        senders.push_back(pid);
    }
  }

  void stop() {
    for (pid_t pid : senders)
      kill(pid, SIGKILL);
    for (pid_t pid : senders)
      waitpid(pid, nullptr, 0);
    senders.clear();
  }

  ~Flood() { stop(); }
};

// Reads what is there now; false once the writers have all gone.
bool read_available(int fd, std::string &into) {
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    into.append(buf, static_cast<size_t>(n));
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// The status lines the child sent before exec: 'N' and a reason when the
// sandbox could not be made, 'E' and an errno when exec failed.
void read_child_status(const std::string &status_text, const launch &l,
                       const Options &options, Outcome &outcome) {
  for (size_t at = 0; at < status_text.size();) {
    size_t end = status_text.find('\n', at);
    std::string line = status_text.substr(at, end - at);
    at = end == std::string::npos ? status_text.size() : end + 1;
    if (line.empty())
      continue;
    if (line[0] == 'N') {
      outcome.log_observed = false;
      outcome.log_unobserved_reason = line.substr(1);
      if (options.require_sandbox) {
        outcome.started = false;
        outcome.start_error = "no sandbox: " + line.substr(1);
      }
    } else if (line[0] == 'E') {
      outcome.started = false;
      outcome.start_errno =
          static_cast<int>(strtol(line.c_str() + 1, nullptr, 10));
      outcome.start_error =
          "cannot run " + l.file + ": " + strerror(outcome.start_errno);
    }
  }
}

void read_end(int wait_status, Outcome &outcome) {
  if (WIFEXITED(wait_status)) {
    outcome.exited = true;
    outcome.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    outcome.signaled = true;
    outcome.signal = WTERMSIG(wait_status);
  }
}

// The program's core in dir: qemu user mode names its guest's core
// "qemu_PROG_DATE_PID.core" and then dumps its own, which is removed (it is
// the emulator's, and large); the kernel names a core "core" or "core.PID".
std::string collect_core(const std::string &dir) {
  std::string guest;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return {};
  std::vector<std::string> others;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    bool qemu_core = name.rfind("qemu_", 0) == 0 && name.size() > 5 &&
                     name.compare(name.size() - 5, 5, ".core") == 0;
    bool kernel_core = name == "core" || name.rfind("core.", 0) == 0;
    if (qemu_core)
      guest = dir + "/" + name;
    else if (kernel_core)
      others.push_back(dir + "/" + name);
  }
  closedir(d);
  if (guest.empty())
    return others.empty() ? std::string() : others.front();
  for (const std::string &path : others)
    unlink(path.c_str());
  return guest;
}

} // namespace

std::string split_emulator_line(std::string &text) {
  // "qemu: uncaught target signal 6 (Aborted) - core dumped\n"
  const std::string head = "qemu: uncaught target signal ";
  const std::string tail = " - core dumped\n";
  size_t start = text.rfind(head);
  if (start == std::string::npos || (start != 0 && text[start - 1] != '\n'))
    return {};
  std::string line = text.substr(start);
  if (line.size() < head.size() + tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return {};
  std::string middle =
      line.substr(head.size(), line.size() - head.size() - tail.size());
  size_t digits = middle.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos ||
      middle.compare(digits, 2, " (") != 0 || middle.back() != ')' ||
      middle.find('\n') != std::string::npos)
    return {};
  text.erase(start);
  return line;
}

std::string describe_end(const Outcome &outcome) {
  if (!outcome.started)
    return "not started: " + outcome.start_error;
  if (outcome.timed_out)
    return "timed out";
  if (outcome.exited)
    return "exit status " + std::to_string(outcome.exit_status);
  if (outcome.signaled) {
    const char *abbrev = sigabbrev_np(outcome.signal);
    return std::string("killed by ") +
           (abbrev != nullptr ? std::string("SIG") + abbrev
                              : "signal " + std::to_string(outcome.signal));
  }
  return "unknown end";
}

Outcome run(const std::string &program, const std::vector<std::string> &argv,
            const Options &options) {
  Outcome outcome;
  PrivateDev dev;
  std::unique_ptr<LogSink> logger = make_log_sink(options);
  std::string error;
  bool use_sandbox = make_private_dev(dev, options.console, error) &&
                     logger->start(dev, error);
  if (!use_sandbox) {
    outcome.log_unobserved_reason = error;
    if (options.require_sandbox) {
      outcome.start_error = "no sandbox: " + error;
      return outcome;
    }
  }
  Flood flood;
  if (use_sandbox)
    flood.start(logger->socket_path(dev), options.flooders);

  int status_pipe[2];
  int error_pipe[2];
  int output_pipe[2] = {-1, -1};
  bool stuck = is_stuck(options.error_output);
  if (pipe2(status_pipe, O_CLOEXEC) != 0 ||
      (!stuck && pipe2(error_pipe, O_CLOEXEC) != 0) ||
      (options.capture_output && pipe2(output_pipe, O_CLOEXEC) != 0)) {
    outcome.start_error = errno_text("pipe");
    return outcome;
  }
  if (stuck &&
      !make_stuck_error_output(options.error_output, error_pipe, error)) {
    outcome.start_error = error;
    return outcome;
  }
  int error_flags = stuck ? fcntl(error_pipe[1], F_GETFL) : 0;
  if (options.error_output == ErrorOutput::broken_pipe) {
    close(error_pipe[0]); // nobody will read: writes fail with EPIPE
    error_pipe[0] = -1;
  }

  launch l = plan_launch(program, argv, options);
  fflush(nullptr);
  long long started_ms = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    outcome.start_error = errno_text("fork");
    return outcome;
  }
  if (pid == 0) {
    close(status_pipe[0]);
    if (error_pipe[0] >= 0)
      close(error_pipe[0]);
    if (output_pipe[0] >= 0)
      close(output_pipe[0]);
    run_child(l, dev, use_sandbox, options, status_pipe[1], error_pipe[1],
              output_pipe[1]);
  }
  outcome.pid = pid;
  close(status_pipe[1]);
  if (!stuck) // else kept: this process shares the program's description
    close(error_pipe[1]);
  if (output_pipe[1] >= 0) {
    close(output_pipe[1]);
    fcntl(output_pipe[0], F_SETFL, O_NONBLOCK);
  }
  fcntl(status_pipe[0], F_SETFL, O_NONBLOCK);
  if (error_pipe[0] >= 0)
    fcntl(error_pipe[0], F_SETFL, O_NONBLOCK);

  // Until the program has ended and its standard error is closed (or a
  // moment after its end, for what is still in flight): its status lines,
  // its standard error, and records as they come.
  std::string status_text;
  bool status_open = true;
  bool error_open = error_pipe[0] >= 0 && !stuck;
  bool output_open = output_pipe[0] >= 0;
  long long deadline = now_ms() + options.timeout_ms;
  long long linger_until = 0;
  int wait_status = 0;
  bool reaped = false;
  for (;;) {
    struct rusage usage;
    if (!reaped && wait4(pid, &wait_status, WNOHANG, &usage) == pid) {
      reaped = true;
      outcome.elapsed_ms = now_ms() - started_ms;
      outcome.cpu_us =
          (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
          usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
      linger_until = now_ms() + 200;
    }
    if (reaped && (!error_open || now_ms() > linger_until))
      break;
    if (!reaped && now_ms() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
      outcome.elapsed_ms = now_ms() - started_ms;
      outcome.timed_out = true;
      break;
    }
    struct pollfd fds[4];
    int n = 0;
    int status_index = -1, error_index = -1, output_index = -1;
    if (status_open) {
      fds[n] = {status_pipe[0], POLLIN, 0};
      status_index = n++;
    }
    if (error_open) {
      fds[n] = {error_pipe[0], POLLIN, 0};
      error_index = n++;
    }
    if (output_open) {
      fds[n] = {output_pipe[0], POLLIN, 0};
      output_index = n++;
    }
    if (use_sandbox && logger->live_fd() >= 0)
      fds[n++] = {logger->live_fd(), POLLIN, 0};
    poll(fds, static_cast<nfds_t>(n), options.logger == Logger::slow ? 1 : 10);
    if (status_index >= 0 && fds[status_index].revents != 0)
      status_open = read_available(status_pipe[0], status_text);
    if (error_index >= 0 && fds[error_index].revents != 0)
      error_open = read_available(error_pipe[0], outcome.error_text);
    if (output_index >= 0 && fds[output_index].revents != 0)
      output_open = read_available(output_pipe[0], outcome.output_text);
    if (use_sandbox)
      logger->drain();
  }
  if (status_open) {
    fcntl(status_pipe[0], F_SETFL, 0); // the child is gone: EOF is near
    read_available(status_pipe[0], status_text);
  }
  close(status_pipe[0]);
  if (error_pipe[0] >= 0) {
    if (error_open || stuck)
      read_available(error_pipe[0], outcome.error_text);
    close(error_pipe[0]);
  }
  if (stuck) {
    outcome.error_flags_kept = fcntl(error_pipe[1], F_GETFL) == error_flags;
    close(error_pipe[1]);
    outcome.error_text.erase(0, outcome.error_text.find_first_not_of(filler));
  }
  if (output_pipe[0] >= 0) {
    if (output_open)
      read_available(output_pipe[0], outcome.output_text);
    close(output_pipe[0]);
  }

  outcome.started = true;
  outcome.log_observed = use_sandbox;
  read_child_status(status_text, l, options, outcome);
  flood.stop(); // before the last records are read: they queue behind it
  if (use_sandbox && options.console == Console::capture)
    outcome.console = read_file(dev.console_path());
  if (use_sandbox && options.console == Console::pty)
    read_available(dev.console_reader, outcome.console);
  if (outcome.log_observed &&
      !logger->collect(pid, outcome.records, outcome.log_faults, error)) {
    outcome.log_observed = false;
    outcome.log_unobserved_reason = error;
  }
  if (!outcome.log_observed)
    outcome.records.clear();
  if (!outcome.timed_out)
    read_end(wait_status, outcome);
  if (is_qemu(options.emulator))
    outcome.emulator_line = split_emulator_line(outcome.error_text);
  if (!options.core_dir.empty())
    outcome.core_file = collect_core(options.core_dir);
  return outcome;
}

} // namespace tavrin::probe
