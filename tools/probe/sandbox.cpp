#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

extern char **environ;

namespace tavrin::probe {
namespace {

// Device nodes of the machine's /dev that the private one passes through,
// so that ordinary programs (and an emulator) still find them.
const char *const passed_devices[] = {"null",   "zero",    "full",
                                      "random", "urandom", "tty"};

const char filler_record[] = "tavrin-probe: filler";

std::string errno_text(const char *what) {
  return std::string(what) + ": " + strerror(errno);
}

long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool write_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The file's bytes from offset from on.
std::string read_file(const std::string &path, off_t from = 0) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  if (from > 0 && lseek(fd, from, SEEK_SET) != from) {
    close(fd);
    return text;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The directory that becomes the program's /dev, with the log socket bound
// in it. Removed again when the run is over.
struct private_dev {
  std::string dir;
  int log_fd = -1;

  ~private_dev() {
    if (log_fd >= 0)
      close(log_fd);
    if (dir.empty())
      return;
    for (const char *name : passed_devices)
      unlink((dir + "/" + name).c_str());
    for (const char *name :
         {"log", "console", "fd", "stdin", "stdout", "stderr"})
      unlink((dir + "/" + name).c_str());
    rmdir((dir + "/shm").c_str());
    rmdir(dir.c_str());
  }
};

bool make_private_dev(private_dev &dev, Logger logger, std::string &error) {
  char templ[] = "/tmp/tavrin-probe.XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    error = errno_text("mkdtemp");
    return false;
  }
  dev.dir = templ;
  chmod(templ, 0755);
  for (const char *name : passed_devices) {
    int fd = open((dev.dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd >= 0)
      close(fd);
  }
  mkdir((dev.dir + "/shm").c_str(), 01777);
  symlink("/proc/self/fd", (dev.dir + "/fd").c_str());
  symlink("/proc/self/fd/0", (dev.dir + "/stdin").c_str());
  symlink("/proc/self/fd/1", (dev.dir + "/stdout").c_str());
  symlink("/proc/self/fd/2", (dev.dir + "/stderr").c_str());
  int console = open((dev.dir + "/console").c_str(),
                     O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (console < 0) {
    error = errno_text("console capture");
    return false;
  }
  fchmod(console, 0666);
  close(console);
  if (logger == Logger::none)
    return true;
  if (logger == Logger::system) {
    // A placeholder the machine's own socket is bound over in the child.
    int fd = open((dev.dir + "/log").c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd < 0) {
      error = errno_text("log placeholder");
      return false;
    }
    close(fd);
    return true;
  }

  int type = logger == Logger::stream ? SOCK_STREAM : SOCK_DGRAM;
  dev.log_fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = dev.dir + "/log";
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (dev.log_fd < 0 ||
      bind(dev.log_fd, reinterpret_cast<struct sockaddr *>(&address),
           sizeof address) != 0 ||
      chmod(path.c_str(), 0666) != 0 ||
      (type == SOCK_STREAM && listen(dev.log_fd, 16) != 0)) {
    error = errno_text("log socket");
    return false;
  }
  if (logger == Logger::stalled) {
    // Fill the queue from here, as a logger that has stopped reading would
    // leave it; the fillers are dropped when the run is over.
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0 ||
        connect(sender, reinterpret_cast<struct sockaddr *>(&address),
                sizeof address) != 0) {
      error = errno_text("filling the log queue");
      return false;
    }
    while (send(sender, filler_record, sizeof filler_record - 1, MSG_DONTWAIT) >
           0) {
    }
    close(sender);
  }
  return true;
}

// In the child, before exec: a mount namespace of its own (entered through
// a user namespace when not root) in which the private directory is /dev.
bool enter_sandbox(const std::string &dir, Logger logger, std::string &error) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      error = errno_text("unshare(CLONE_NEWNS)");
      return false;
    }
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      error = errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
      return false;
    }
    // Keep the caller's own ids inside the new user namespace.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map",
                    std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map",
                    std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      error = errno_text("user namespace id maps");
      return false;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = errno_text("making mounts private");
    return false;
  }
  for (const char *name : passed_devices)
    mount((std::string("/dev/") + name).c_str(), (dir + "/" + name).c_str(),
          nullptr, MS_BIND, nullptr);
  mount("/dev/shm", (dir + "/shm").c_str(), nullptr, MS_BIND, nullptr);
  if (logger == Logger::system && mount("/dev/log", (dir + "/log").c_str(),
                                        nullptr, MS_BIND, nullptr) != 0) {
    error = errno_text("passing /dev/log through");
    return false;
  }
  if (mount(dir.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    error = errno_text("mounting the private /dev");
    return false;
  }
  return true;
}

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

[[noreturn]] void run_child(launch &l, const std::string &dir, bool use_sandbox,
                            const Options &options, int status_fd,
                            int error_fd) {
  std::string error;
  if (use_sandbox && !enter_sandbox(dir, options.logger, error)) {
    report_to_parent(status_fd, 'N', error);
    if (options.require_sandbox)
      _exit(126);
  }

  // A clean start: default actions, nothing blocked, no core files.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.core_dir.empty()) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  } else {
    struct rlimit any_core = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &any_core) != 0) {
      any_core.rlim_cur = any_core.rlim_max;
      getrlimit(RLIMIT_CORE, &any_core);
      any_core.rlim_cur = any_core.rlim_max;
      setrlimit(RLIMIT_CORE, &any_core);
    }
    if (chdir(options.core_dir.c_str()) != 0) {
      report_to_parent(status_fd, 'E', std::to_string(errno));
      _exit(127);
    }
  }

  if (options.error_output == ErrorOutput::closed) {
    close(2);
  } else {
    dup2(error_fd, 2);
    close(error_fd);
  }

  std::vector<char *> argv = c_strings(l.argv);
  std::vector<char *> env = c_strings(l.env);
  execvpe(l.file.c_str(), argv.data(), env.data());
  report_to_parent(status_fd, 'E', std::to_string(errno));
  _exit(127);
}

void drain_datagrams(int fd, std::vector<std::string> &records) {
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
    std::string record(buf, static_cast<size_t>(n));
    if (record != filler_record)
      records.push_back(record);
  }
}

// A stream logger's connections, each read to its end; NUL ends a record.
struct stream_peer {
  int fd;
  std::string pending;
};

void drain_stream(int listener, std::vector<stream_peer> &peers,
                  std::vector<std::string> &records) {
  int fd;
  while ((fd = accept4(listener, nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
    peers.push_back({fd, {}});
  for (stream_peer &peer : peers) {
    if (peer.fd < 0)
      continue;
    char buf[65536];
    ssize_t n;
    while ((n = read(peer.fd, buf, sizeof buf)) > 0)
      peer.pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = peer.pending.find('\0')) != std::string::npos) {
      records.push_back(peer.pending.substr(0, end));
      peer.pending.erase(0, end + 1);
    }
    if (n == 0) {
      if (!peer.pending.empty())
        records.push_back(peer.pending);
      peer.pending.clear();
      close(peer.fd);
      peer.fd = -1;
    }
  }
}

void drain_log(int fd, Logger logger, std::vector<stream_peer> &peers,
               std::vector<std::string> &records) {
  if (logger == Logger::stream)
    drain_stream(fd, peers, records);
  else
    drain_datagrams(fd, records);
}

// Reads what is there now; false once the writers have all gone.
bool read_available(int fd, std::string &into) {
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    into.append(buf, static_cast<size_t>(n));
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Sends a mark to the machine's logger after the program's records; the
// daemon files records in the order they arrive, so once the mark is in
// the file, everything the program sent before it is there too.
bool send_mark(const std::string &mark) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
  std::string record = "<15>" + mark;
  bool sent = fd >= 0 &&
              connect(fd, reinterpret_cast<struct sockaddr *>(&address),
                      sizeof address) == 0 &&
              send(fd, record.data(), record.size(), 0) ==
                  static_cast<ssize_t>(record.size());
  if (fd >= 0)
    close(fd);
  return sent;
}

// "Dec 22 15:04:05 board user.info ssp[42]: text" -> "user.info ssp[42]: text"
std::string without_stamp_and_host(const std::string &line) {
  const size_t stamp = 16; // "Mmm dd hh:mm:ss "
  if (line.size() <= stamp)
    return line;
  size_t host_end = line.find(' ', stamp);
  return host_end == std::string::npos ? line : line.substr(host_end + 1);
}

// The lines filed since offset, up to the mark for this run.
bool read_system_records(const std::string &path, off_t offset, pid_t pid,
                         std::vector<std::string> &records,
                         std::string &error) {
  std::string mark = "tavrin-probe: mark " + std::to_string(pid);
  if (!send_mark(mark)) {
    error = errno_text("sending a mark to /dev/log");
    return false;
  }
  long long deadline = now_ms() + 10000;
  for (;;) {
    std::string text = read_file(path, offset);
    std::vector<std::string> filed;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos)
        break; // not yet whole
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.size() >= mark.size() &&
          line.compare(line.size() - mark.size(), mark.size(), mark) == 0) {
        records.insert(records.end(), filed.begin(), filed.end());
        return true;
      }
      filed.push_back(without_stamp_and_host(line));
    }
    if (now_ms() > deadline) {
      error = "the mark never reached " + path;
      return false;
    }
    usleep(10000);
  }
}

// The program's core in dir: qemu user mode names its guest's core
// "qemu_PROG_DATE_PID.core" and then dumps its own, which is removed (it is
// the emulator's, and large); the kernel names a core "core" or "core.PID".
std::string collect_core(const std::string &dir) {
  std::string guest, native;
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
  private_dev dev;
  std::string error;
  bool use_sandbox = make_private_dev(dev, options.logger, error);
  if (!use_sandbox) {
    outcome.log_unobserved_reason = error;
    if (options.require_sandbox) {
      outcome.start_error = "no sandbox: " + error;
      return outcome;
    }
  }

  int status_pipe[2];
  int error_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0 || pipe2(error_pipe, O_CLOEXEC) != 0) {
    outcome.start_error = errno_text("pipe");
    return outcome;
  }
  if (options.error_output == ErrorOutput::broken_pipe) {
    close(error_pipe[0]); // nobody will read: writes fail with EPIPE
    error_pipe[0] = -1;
  }

  bool system_log = options.logger == Logger::system;
  off_t system_log_start = system_log ? file_size(options.system_log) : 0;

  launch l = plan_launch(program, argv, options);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    outcome.start_error = errno_text("fork");
    return outcome;
  }
  if (pid == 0) {
    close(status_pipe[0]);
    if (error_pipe[0] >= 0)
      close(error_pipe[0]);
    run_child(l, dev.dir, use_sandbox, options, status_pipe[1], error_pipe[1]);
  }
  outcome.pid = pid;
  close(status_pipe[1]);
  close(error_pipe[1]);
  fcntl(status_pipe[0], F_SETFL, O_NONBLOCK);
  if (error_pipe[0] >= 0)
    fcntl(error_pipe[0], F_SETFL, O_NONBLOCK);

  std::string status_text;
  bool status_open = true;
  bool error_open = error_pipe[0] >= 0;
  std::vector<stream_peer> peers;
  bool live_log = dev.log_fd >= 0 && options.logger != Logger::stalled;
  long long deadline = now_ms() + options.timeout_ms;
  long long linger_until = 0;
  int wait_status = 0;
  bool reaped = false;

  for (;;) {
    if (!reaped) {
      pid_t r = waitpid(pid, &wait_status, WNOHANG);
      if (r == pid) {
        reaped = true;
        linger_until = now_ms() + 200; // for what is still in flight
      }
    }
    if (reaped && (!error_open || now_ms() > linger_until))
      break;
    if (!reaped && now_ms() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
      reaped = true;
      outcome.timed_out = true;
      break;
    }
    struct pollfd fds[3];
    int n = 0;
    int status_index = -1, error_index = -1;
    if (status_open) {
      fds[n] = {status_pipe[0], POLLIN, 0};
      status_index = n++;
    }
    if (error_open) {
      fds[n] = {error_pipe[0], POLLIN, 0};
      error_index = n++;
    }
    if (live_log)
      fds[n++] = {dev.log_fd, POLLIN, 0};
    poll(fds, static_cast<nfds_t>(n), 10);
    if (status_index >= 0 && fds[status_index].revents != 0)
      status_open = read_available(status_pipe[0], status_text);
    if (error_index >= 0 && fds[error_index].revents != 0)
      error_open = read_available(error_pipe[0], outcome.error_text);
    if (live_log)
      drain_log(dev.log_fd, options.logger, peers, outcome.records);
  }
  if (status_open) {
    fcntl(status_pipe[0], F_SETFL, 0); // the child is gone: EOF is near
    read_available(status_pipe[0], status_text);
  }
  close(status_pipe[0]);
  if (error_pipe[0] >= 0) {
    if (error_open)
      read_available(error_pipe[0], outcome.error_text);
    close(error_pipe[0]);
  }
  if (dev.log_fd >= 0)
    drain_log(dev.log_fd, options.logger, peers, outcome.records);
  for (stream_peer &peer : peers)
    if (peer.fd >= 0)
      close(peer.fd);

  outcome.started = true;
  outcome.log_observed = use_sandbox;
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
      outcome.start_error =
          "cannot run " + l.file + ": " + strerror(atoi(line.c_str() + 1));
    }
  }
  if (use_sandbox)
    outcome.console = read_file(dev.dir + "/console");
  if (outcome.log_observed && system_log &&
      !read_system_records(options.system_log, system_log_start, pid,
                           outcome.records, error)) {
    outcome.log_observed = false;
    outcome.log_unobserved_reason = error;
  }
  if (!outcome.log_observed)
    outcome.records.clear();
  if (!outcome.timed_out) {
    if (WIFEXITED(wait_status)) {
      outcome.exited = true;
      outcome.exit_status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
      outcome.signaled = true;
      outcome.signal = WTERMSIG(wait_status);
    }
  }
  if (is_qemu(options.emulator))
    outcome.emulator_line = split_emulator_line(outcome.error_text);
  if (!options.core_dir.empty())
    outcome.core_file = collect_core(options.core_dir);
  return outcome;
}

} // namespace tavrin::probe
