// Real log daemons as the program's logger: rsyslogd, syslog-ng and
// systemd-journald, each started for one run in a mount and network
// namespace of its own whose /dev is the program's private one, so that
// it listens at the program's /dev/log and never near the machine's. What
// it filed is read back between two marks the probe sends: one once the
// daemon is up, one after the program has ended.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "loggers.h"
#include "util.h"

namespace tavrin::probe {
namespace {

// A flat JSON object's members, as journalctl -o json writes them: strings,
// numbers, and byte arrays (journald's form for text that is not clean
// UTF-8). Enough for that, not a general parser.
std::vector<std::pair<std::string, std::string>>
json_members(const std::string &line) {
  std::vector<std::pair<std::string, std::string>> members;
  size_t at = 0;
  auto skip_space = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
      ++at;
  };
  auto read_string = [&](std::string &out) {
    ++at; // the opening quote
    while (at < line.size() && line[at] != '"') {
      char c = line[at++];
      if (c != '\\' || at >= line.size()) {
        out += c;
        continue;
      }
      char e = line[at++];
      switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned code = static_cast<unsigned>(
            strtoul(line.substr(at, 4).c_str(), nullptr, 16));
        at += 4;
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xc0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
          out += static_cast<char>(0xe0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        }
        break;
      }
      default:
        out += e;
      }
    }
    ++at; // the closing quote
  };
  skip_space();
  if (at >= line.size() || line[at] != '{')
    return members;
  ++at;
  for (;;) {
    skip_space();
    if (at >= line.size() || line[at] != '"')
      break;
    std::string key, value;
    read_string(key);
    skip_space();
    ++at; // ':'
    skip_space();
    if (at < line.size() && line[at] == '"') {
      read_string(value);
    } else if (at < line.size() && line[at] == '[') {
      ++at;
      while (at < line.size() && line[at] != ']') {
        char *end;
        long byte = strtol(line.c_str() + at, &end, 10);
        if (end == line.c_str() + at) {
          ++at;
          continue;
        }
        value += static_cast<char>(byte);
        at = static_cast<size_t>(end - line.c_str());
      }
      ++at;
    } else {
      size_t end = line.find_first_of(",}", at);
      value = line.substr(at, end - at);
      at = end;
    }
    members.emplace_back(key, value);
    skip_space();
    if (at < line.size() && line[at] == ',')
      ++at;
  }
  return members;
}

enum class Daemon { rsyslog, syslog_ng, journald };

class DaemonSink : public LogSink {
public:
  DaemonSink(Daemon daemon, bool stream, std::string syslog_ng_root)
      : daemon_(daemon), stream_(stream),
        syslog_ng_root_(std::move(syslog_ng_root)) {}

  ~DaemonSink() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      long long deadline = now_ms() + 3000;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (now_ms() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        usleep(5000);
      }
    }
    remove_tree(work_);
  }

  bool start(const PrivateDev &dev, std::string &error) override {
    work_ = make_temp_dir("tavrin-logger");
    if (work_.empty()) {
      error = errno_text("mkdtemp");
      return false;
    }
    std::vector<std::string> argv;
    Namespace how;
    how.network = true;
    if (!configure(dev, argv, how, error))
      return false;
    listening_at_ = daemon_ == Daemon::journald
                        ? work_ + "/run/systemd/journal/dev-log"
                        : dev.log_path();

    pid_ = fork();
    if (pid_ < 0) {
      error = errno_text("fork");
      return false;
    }
    if (pid_ == 0)
      run_daemon(dev, argv, how);

    // Up once it has filed a mark of ours.
    long long deadline = now_ms() + 10000;
    while (access(listening_at_.c_str(), F_OK) != 0) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        error = name() + " did not start: " +
                one_line(read_file(work_ + "/daemon.log")) + install_hint();
        return false;
      }
      if (now_ms() > deadline) {
        error = name() + " made no socket at " + listening_at_;
        return false;
      }
      usleep(5000);
    }
    std::vector<std::string> ignored;
    if (!wait_for_mark("ready", 0, ignored, error))
      return false;
    return true;
  }

  std::string socket_path(const PrivateDev &) const override {
    return listening_at_;
  }

  bool collect(pid_t program, std::vector<std::string> &records,
               std::vector<std::string> &, std::string &error) override {
    // A stream source may file the program's record just after the mark.
    return wait_for_mark("end-" + std::to_string(program), stream_ ? 300 : 0,
                         records, error);
  }

private:
  // The daemon's complaint, its lines joined, for a one-line error.
  static std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    for (char &c : text)
      if (c == '\n')
        c = ' ';
    return text.empty() ? "it said nothing" : text;
  }

  std::string install_hint() const {
    switch (daemon_) {
    case Daemon::rsyslog:
      return " (Debian: apt-get install rsyslog)";
    case Daemon::syslog_ng:
      return " (Debian's syslog-ng-core and its libraries, unpacked)";
    case Daemon::journald:
      return " (Debian: apt-get install systemd)";
    }
    return "";
  }

  std::string name() const {
    switch (daemon_) {
    case Daemon::rsyslog:
      return "rsyslogd";
    case Daemon::syslog_ng:
      return "syslog-ng";
    case Daemon::journald:
      return "systemd-journald";
    }
    return "the daemon";
  }

  // The daemon's files: a configuration, and where it files records, one
  // a line as "<PRI>tag[pid]: text" (rsyslog, syslog-ng), or its journal.
  bool configure(const PrivateDev &dev, std::vector<std::string> &argv,
                 Namespace &how, std::string &error) {
    std::string out = work_ + "/records";
    switch (daemon_) {
    case Daemon::rsyslog: {
      // Only what comes in at /dev/log is filed. rsyslogd hands its own
      // start message to its first input, so that is left out by name.
      std::string conf =
          "global(workDirectory=\"" + work_ +
          "\")\n"
          "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
          "template(name=\"probe\" type=\"string\" "
          "string=\"<%PRI%>%programname%[%procid%]: %msg:2:$%\\n\")\n"
          "ruleset(name=\"program\") {\n"
          "  if $programname != \"rsyslogd\" then\n"
          "    action(type=\"omfile\" file=\"" +
          out +
          "\" template=\"probe\")\n"
          "}\n"
          "input(type=\"imuxsock\" Socket=\"/dev/log\" CreatePath=\"off\" "
          "RateLimit.Interval=\"0\" Ruleset=\"program\")\n";
      if (!write_file(work_ + "/rsyslog.conf", conf))
        break;
      argv = {"rsyslogd", "-n",          "-f", work_ + "/rsyslog.conf",
              "-i",       work_ + "/pid"};
      return true;
    }
    case Daemon::syslog_ng: {
      std::string binary = syslog_ng_root_ + "/usr/sbin/syslog-ng";
      if (syslog_ng_root_.empty() || access(binary.c_str(), X_OK) != 0) {
        error =
            syslog_ng_root_.empty()
                ? "syslog-ng needs --syslog-ng-root DIR, where Debian's "
                  "syslog-ng-core is unpacked (dpkg -x)"
                : "no syslog-ng at " + binary +
                      " (unpack Debian's syslog-ng-core there with dpkg -x)";
        return false;
      }
      std::string source =
          stream_ ? "unix-stream(\"/dev/log\")" : "unix-dgram(\"/dev/log\")";
      std::string conf =
          "@version: 3.38\n"
          "options { keep-hostname(no); chain-hostnames(no); use-dns(no);\n"
          "  stats-freq(0); flush-lines(0); log-msg-size(2097152); };\n"
          "source program { " +
          source +
          "; };\n"
          "destination records { file(\"" +
          out +
          "\" template(\"<${PRI}>${PROGRAM}[${PID}]: ${MSG}\\n\")\n"
          "  template-escape(no)); };\n"
          "log { source(program); destination(records); };\n";
      if (!write_file(work_ + "/syslog-ng.conf", conf))
        break;
      setenv_for_child_ = "LD_LIBRARY_PATH=" + syslog_ng_root_ +
                          "/usr/lib/x86_64-linux-gnu:" + syslog_ng_root_ +
                          "/usr/lib/syslog-ng";
      argv = {binary,
              "-F",
              "--no-caps",
              "-e",
              "--module-path=" + syslog_ng_root_ + "/usr/lib/syslog-ng/3.38",
              "-f",
              work_ + "/syslog-ng.conf",
              "-R",
              work_ + "/persist",
              "-p",
              work_ + "/pid",
              "-c",
              work_ + "/ctl"};
      return true;
    }
    case Daemon::journald: {
      // Its own /run, a journal in memory only, no rate limit and nothing
      // forwarded anywhere.
      std::string conf = "[Journal]\nStorage=volatile\nRateLimitBurst=0\n"
                         "RateLimitIntervalSec=0\nForwardToSyslog=no\n"
                         "ForwardToKMsg=no\nForwardToConsole=no\n"
                         "ForwardToWall=no\nAudit=no\n";
      if (mkdir((work_ + "/run").c_str(), 0755) != 0 ||
          !write_file(work_ + "/journald.conf", conf))
        break;
      how.binds = {{work_ + "/run", "/run"},
                   {work_ + "/journald.conf", "/etc/systemd/journald.conf"}};
      // The program reaches the journal's socket through dev/log.
      if (symlink((work_ + "/run/systemd/journal/dev-log").c_str(),
                  dev.log_path().c_str()) != 0)
        break;
      argv = {"/lib/systemd/systemd-journald"};
      return true;
    }
    }
    error = errno_text(("configuring " + name()).c_str());
    return false;
  }

  [[noreturn]] void run_daemon(const PrivateDev &dev,
                               const std::vector<std::string> &argv,
                               const Namespace &how) {
    std::string error;
    int log = open((work_ + "/daemon.log").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (!enter_private_dev(dev.dir, how, error)) {
      fprintf(stderr, "%s\n", error.c_str());
      _exit(126);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0)
      dup2(null, 0);
    if (!setenv_for_child_.empty())
      putenv(setenv_for_child_.data());
    setenv("SYSTEMD_LOG_TARGET", "console", 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }

  // What the daemon has filed so far, each as "<PRI>tag[pid]: text".
  std::vector<std::string> filed() const {
    std::vector<std::string> lines;
    if (daemon_ != Daemon::journald) {
      std::string text = read_file(work_ + "/records");
      for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
           at = end + 1)
        lines.push_back(text.substr(at, end - at));
      return lines;
    }
    std::string command = "journalctl --no-pager -q -o json -D '" + work_ +
                          "/run/log/journal' 2>/dev/null";
    FILE *journal = popen(command.c_str(), "r");
    if (journal == nullptr)
      return lines;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, journal)) > 0)
      text.append(buf, n);
    pclose(journal);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
         at = end + 1) {
      std::string facility, level, tag, pid, message, transport;
      for (const auto &[key, value] : json_members(text.substr(at, end - at))) {
        if (key == "SYSLOG_FACILITY")
          facility = value;
        else if (key == "PRIORITY")
          level = value;
        else if (key == "SYSLOG_IDENTIFIER")
          tag = value;
        else if (key == "SYSLOG_PID")
          pid = value;
        else if (key == "MESSAGE")
          message = value;
        else if (key == "_TRANSPORT")
          transport = value;
      }
      if (transport != "syslog")
        continue; // journald's own, or the kernel's
      long priority = strtol(facility.c_str(), nullptr, 10) * 8 +
                      strtol(level.c_str(), nullptr, 10);
      lines.push_back("<" + std::to_string(priority) + ">" + tag + "[" + pid +
                      "]: " + message);
    }
    return lines;
  }

  // Sends the mark "mark-WHAT" and waits until it is filed; records gets
  // every record of the program's filed after the ready mark. A datagram
  // socket is one queue, so what the program sent before the mark is filed
  // before it. A stream source reads each connection on its own, and
  // syslog-ng's worker threads may file the mark's connection before the
  // program's: there the records filed just after the mark count too.
  bool wait_for_mark(const std::string &what, long long settle_ms,
                     std::vector<std::string> &records, std::string &error) {
    std::string mark = "mark-" + what;
    std::string record = std::string("<15>") + probe_tag + ": " + mark;
    long long deadline = now_ms() + 10000;
    // A daemon still starting may refuse the mark's connection (its
    // socket is there, its listener not yet): sent again until the
    // deadline.
    while (!(stream_ ? send_stream_record(listening_at_, record)
                     : send_datagram(listening_at_, record))) {
      if (now_ms() > deadline) {
        error = errno_text(("sending a mark to " + name()).c_str());
        return false;
      }
      usleep(5000);
    }
    long long filed_at = -1;
    for (;;) {
      bool marked = false;
      std::vector<std::string> after_ready;
      for (const std::string &line : filed()) {
        bool ours = is_probe_record(line);
        if (!ours)
          after_ready.push_back(line);
        else if (line.find(": mark-ready") != std::string::npos)
          after_ready.clear();
        if (ours && line.size() >= mark.size() &&
            line.compare(line.size() - mark.size(), mark.size(), mark) == 0)
          marked = true;
      }
      if (marked && filed_at < 0)
        filed_at = now_ms();
      if (marked && now_ms() >= filed_at + settle_ms) {
        records = after_ready;
        return true;
      }
      if (now_ms() > deadline) {
        error = name() + " never filed " + mark +
                "; it said: " + read_file(work_ + "/daemon.log");
        return false;
      }
      usleep(daemon_ == Daemon::journald ? 20000 : 5000);
    }
  }

  Daemon daemon_;
  bool stream_;
  std::string syslog_ng_root_;
  std::string work_;
  std::string listening_at_;
  std::string setenv_for_child_;
  pid_t pid_ = 0;
};

} // namespace

std::unique_ptr<LogSink> make_daemon_sink(const Options &options) {
  switch (options.logger) {
  case Logger::rsyslog:
    return std::make_unique<DaemonSink>(Daemon::rsyslog, false, "");
  case Logger::syslog_ng_stream:
    return std::make_unique<DaemonSink>(Daemon::syslog_ng, true,
                                        options.syslog_ng_root);
  case Logger::journald:
    return std::make_unique<DaemonSink>(Daemon::journald, false, "");
  default:
    return std::make_unique<DaemonSink>(Daemon::syslog_ng, false,
                                        options.syslog_ng_root);
  }
}

} // namespace tavrin::probe
