// Runs a program in a sandbox of its own and records what it left behind:
// its standard error, each system-log record, what reached the console, and
// how it ended. The program sees a private /dev whose "log" is a socket
// held here or a log daemon's started for the run, and whose "console" is
// a capture file; the machine's own /dev/log is reached only when asked for
// (Logger::system), its console never.
#ifndef TAVRIN_PROBE_SANDBOX_H
#define TAVRIN_PROBE_SANDBOX_H

#include <string>
#include <vector>

namespace tavrin::probe {

enum class Logger {
  datagram, // a datagram socket at /dev/log, read as records arrive
  stream,   // a stream socket at /dev/log; records end in a NUL
  none,     // nothing at /dev/log
  stalled,  // a datagram socket whose queue is full and never read
  slow,     // a datagram socket read one record a millisecond
  // A stream socket whose listen queue is full and never accepted from.
  stream_backlog_full,
  // A stream socket that reads each connection only 20 ms after accepting
  // it: a record larger than the sender's buffer takes several sends.
  stream_held,
  // The machine's own /dev/log, passed through; records are read back from
  // the file its daemon writes (Options::system_log). Only for a machine
  // that exists to be tested, such as an emulated board.
  system,
  // Real log daemons, started for the run in a mount and network namespace
  // of their own whose /dev is the program's; records are read back from
  // what the daemon filed.
  rsyslog,          // rsyslogd, imuxsock
  syslog_ng_dgram,  // syslog-ng, unix-dgram("/dev/log")
  syslog_ng_stream, // syslog-ng, unix-stream("/dev/log")
  journald,         // systemd-journald on its own, read with journalctl
};

enum class Console {
  capture,        // a file the run reads back
  fifo_full,      // a FIFO whose reader never reads, filled to the brim
  fifo_no_reader, // a FIFO nobody has open for reading
  absent,         // no /dev/console at all
  // A pseudo-terminal in raw mode, whose other end the run reads: a
  // console a session leader without a terminal could take as its own.
  pty,
};

enum class ErrorOutput {
  pipe,        // captured
  closed,      // descriptor 2 is closed when the program starts
  broken_pipe, // a pipe whose reader has gone
  // Standard error that cannot take a byte, as a reader that is alive but
  // does not read leaves it; what it holds is read only after the end.
  full_pipe,    // a pipe filled to the brim, blocking
  held_pty,     // a pseudo-terminal whose output is suspended (XOFF)
  full_socket,  // a Unix stream socket whose buffer is full, blocking
  full_eventfd, // an eventfd whose counter is full: every write would wait
  // Read back after the end, as the stuck ones are, but with room:
  file,   // a regular file
  pty,    // a pseudo-terminal in raw mode
  socket, // a Unix stream socket
};

struct Options {
  // A command that runs the program, such as an emulator; empty to run it
  // directly. A qemu user-mode emulator is given argv[0] and the extra
  // environment through its own -0 and -E options.
  std::vector<std::string> emulator;
  std::vector<std::string> extra_env; // NAME=VALUE, added to the program's
  Logger logger = Logger::datagram;
  Console console = Console::capture;
  // Processes that send to /dev/log as fast as it takes records, with
  // blocking sends, from before the program starts until it has ended.
  int flooders = 0;
  // Where syslog-ng's Debian packages are unpacked (dpkg -x), for
  // Logger::syslog_ng_*.
  std::string syslog_ng_root;
  ErrorOutput error_output = ErrorOutput::pipe;
  int timeout_ms = 30000;
  // With Logger::system: the file the machine's log daemon appends to, one
  // line per record, "<time stamp> <host> <facility>.<level> <record>".
  std::string system_log;
  // Where set, the program runs in this directory with core files allowed,
  // and the core it leaves there is named in Outcome::core_file. Any other
  // core (an emulator's own) is removed.
  std::string core_dir;
  // Core files allowed, the program left in the caller's directory.
  bool allow_core = false;
  // Gather the program's standard output into Outcome::output_text rather
  // than leave it on ours.
  bool capture_output = false;
  // Run the program only inside the sandbox: where it cannot be made, the
  // program is not started (it would reach the machine's own /dev/log).
  bool require_sandbox = false;
};

struct Outcome {
  bool started = false;    // false: the program could not be run
  std::string start_error; // why not
  bool log_observed = false;
  std::string log_unobserved_reason;
  int pid = 0;

  std::string error_text;  // standard error, less an emulator's own line
  std::string output_text; // standard output, with Options::capture_output
  std::string emulator_line;
  // As the logger received them; with Logger::system, as its daemon filed
  // them, less the time stamp and host name ("user.info ssp[42]: ..."); as
  // a real daemon filed them, in the form "<PRI>tag[pid]: text". The
  // probe's own records (fillers, floods, marks) are left out.
  std::vector<std::string> records;
  // What the logger received that was not a record: a stream connection
  // closed in the middle of one, without its NUL.
  std::vector<std::string> log_faults;
  std::string console;

  bool exited = false;
  int exit_status = 0;
  bool signaled = false;
  int signal = 0;
  bool timed_out = false;
  // With a standard error that cannot take a byte: whether the file status
  // flags of its description, as this process (which shares it) reads
  // them, were the same after the run as before.
  bool error_flags_kept = true;
  int start_errno = 0; // where the program could not be executed: why
  // From the program's start to its end, in milliseconds.
  long long elapsed_ms = 0;
  // The CPU time the program (or its emulator) used, user and system, in
  // microseconds; 0 where it timed out.
  long long cpu_us = 0;
  // With Options::core_dir: the core file the program left, or empty.
  std::string core_file;
};

// program is run with argv as its whole argument vector (argv[0] included),
// found on PATH when it has no slash.
Outcome run(const std::string &program, const std::vector<std::string> &argv,
            const Options &options);

// "killed by SIGABRT", "exit status 127", "timed out".
std::string describe_end(const Outcome &outcome);

// The line qemu user mode adds after its guest dies by a signal, split off
// the end of text if it is there; returns the line, or an empty string.
std::string split_emulator_line(std::string &text);

} // namespace tavrin::probe

#endif
