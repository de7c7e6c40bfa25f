// tavrin-ssp-probe: runs a program with a private /dev/log and console and
// shows what it wrote to standard error, the log and the console, and how
// it ended.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using tavrin::probe::Console;
using tavrin::probe::ErrorOutput;
using tavrin::probe::Logger;

const char usage_text[] =
    "Usage: tavrin-ssp-probe [OPTION]... [--] PROGRAM [ARG]...\n"
    "Run PROGRAM in a private mount namespace whose /dev holds a datagram\n"
    "socket at /dev/log and a capture file at /dev/console, then print its\n"
    "standard error, each system-log record as received, what reached the\n"
    "console, and how it ended. The machine's own /dev/log and console are\n"
    "never touched.\n"
    "\n"
    "  --env NAME=VALUE   add NAME=VALUE to PROGRAM's environment\n"
    "  --logger KIND      what listens at /dev/log: datagram (default),\n"
    "                     stream, none, stalled (a full queue, never read),\n"
    "                     slow (read one record a millisecond),\n"
    "                     stream-backlog-full (never accepts), or a real\n"
    "                     daemon started for the run in namespaces of its\n"
    "                     own: rsyslog, syslog-ng, syslog-ng-stream, journald\n"
    "  --syslog-ng-root DIR  where syslog-ng's packages are unpacked\n"
    "  --flood N          N processes keep /dev/log busy while PROGRAM runs\n"
    "  --console KIND     what /dev/console is: capture (default), fifo-full,\n"
    "                     fifo-no-reader, or absent\n"
    "  --stderr KIND      PROGRAM's standard error: pipe (default), closed,\n"
    "                     or broken-pipe (a pipe whose reader has gone)\n"
    "  --timeout SECONDS  kill PROGRAM after this long (default 30)\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when PROGRAM ran, whatever its end; 2 for bad use;\n"
    "127 when PROGRAM could not be run.\n";

int bad_use(const std::string &message) {
  fprintf(stderr, "tavrin-ssp-probe: %s\n", message.c_str());
  fprintf(stderr, "Try 'tavrin-ssp-probe --help'.\n");
  return 2;
}

// Bytes as they are, but control characters made visible, indented. Text
// is shown line by line; a record, which should hold no line feed, on one.
void show(const std::string &text, bool as_lines) {
  std::string out = "  ";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && !as_lines) {
      out += "\\n";
    } else if (c == '\n') {
      out += i + 1 < text.size() ? "\n  " : "\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!as_lines)
    out += "\n";
  else if (text.back() != '\n')
    out += "\n  (no line feed at the end)\n";
  fputs(out.c_str(), stdout);
}

bool parse_logger(const std::string &word, Logger &logger) {
  if (word == "datagram")
    logger = Logger::datagram;
  else if (word == "stream")
    logger = Logger::stream;
  else if (word == "none")
    logger = Logger::none;
  else if (word == "stalled")
    logger = Logger::stalled;
  else if (word == "slow")
    logger = Logger::slow;
  else if (word == "stream-backlog-full")
    logger = Logger::stream_backlog_full;
  else if (word == "rsyslog")
    logger = Logger::rsyslog;
  else if (word == "syslog-ng")
    logger = Logger::syslog_ng_dgram;
  else if (word == "syslog-ng-stream")
    logger = Logger::syslog_ng_stream;
  else if (word == "journald")
    logger = Logger::journald;
  else
    return false;
  return true;
}

bool parse_console(const std::string &word, Console &console) {
  if (word == "capture")
    console = Console::capture;
  else if (word == "fifo-full")
    console = Console::fifo_full;
  else if (word == "fifo-no-reader")
    console = Console::fifo_no_reader;
  else if (word == "absent")
    console = Console::absent;
  else
    return false;
  return true;
}

bool parse_error_output(const std::string &word, ErrorOutput &error_output) {
  if (word == "pipe")
    error_output = ErrorOutput::pipe;
  else if (word == "closed")
    error_output = ErrorOutput::closed;
  else if (word == "broken-pipe")
    error_output = ErrorOutput::broken_pipe;
  else
    return false;
  return true;
}

} // namespace

int main(int argc, char **argv) {
  tavrin::probe::Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.rfind("--", 0) != 0)
      break;
    std::string name = arg, value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--help") {
      fputs(usage_text, stdout);
      return 0;
    }
    if (name == "--version") {
      printf("tavrin-ssp-probe %s\n", TAVRIN_SSP_VERSION);
      return 0;
    }
    if (name != "--env" && name != "--logger" && name != "--stderr" &&
        name != "--timeout" && name != "--console" && name != "--flood" &&
        name != "--syslog-ng-root")
      return bad_use("unknown option '" + arg + "'");
    if (!has_value) {
      if (i + 1 >= argc)
        return bad_use("option '" + name + "' needs a value");
      value = argv[++i];
    }
    if (name == "--env") {
      if (value.find('=') == std::string::npos || value[0] == '=')
        return bad_use("--env takes NAME=VALUE, not '" + value + "'");
      options.extra_env.push_back(value);
    } else if (name == "--logger") {
      if (!parse_logger(value, options.logger))
        return bad_use("unknown logger '" + value + "'");
    } else if (name == "--console") {
      if (!parse_console(value, options.console))
        return bad_use("unknown console '" + value + "'");
    } else if (name == "--syslog-ng-root") {
      options.syslog_ng_root = value;
    } else if (name == "--flood") {
      char *end = nullptr;
      long count = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || count < 0 || count > 256)
        return bad_use("--flood takes a count from 0 to 256");
      options.flooders = static_cast<int>(count);
    } else if (name == "--stderr") {
      if (!parse_error_output(value, options.error_output))
        return bad_use("unknown standard error '" + value + "'");
    } else {
      char *end = nullptr;
      long seconds = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400)
        return bad_use("--timeout takes whole seconds from 1 to 86400");
      options.timeout_ms = static_cast<int>(seconds * 1000);
    }
  }
  if (i >= argc)
    return bad_use("no program to run");
  if (argv[i][0] == '\0')
    return bad_use("the program's name is empty");

  std::vector<std::string> program_argv(argv + i, argv + argc);
  tavrin::probe::Outcome outcome =
      tavrin::probe::run(program_argv.front(), program_argv, options);
  if (!outcome.started) {
    fprintf(stderr, "tavrin-ssp-probe: %s\n", outcome.start_error.c_str());
    return 127;
  }

  printf("program: %s (pid %d)\n", program_argv.front().c_str(), outcome.pid);
  printf("standard error, %zu bytes:\n", outcome.error_text.size());
  if (!outcome.error_text.empty())
    show(outcome.error_text, true);
  if (!outcome.log_observed) {
    printf("system log: not observed (%s)\n",
           outcome.log_unobserved_reason.c_str());
  } else {
    printf("system log, %zu record%s:\n", outcome.records.size(),
           outcome.records.size() == 1 ? "" : "s");
    for (const std::string &record : outcome.records)
      show(record, false);
    for (const std::string &fault : outcome.log_faults)
      printf("log fault: %s\n", fault.c_str());
    printf("console, %zu bytes:\n", outcome.console.size());
    if (!outcome.console.empty())
      show(outcome.console, true);
  }
  printf("end: %s\n", tavrin::probe::describe_end(outcome).c_str());
  printf("time from start to end: %lld ms\n", outcome.elapsed_ms);
  return 0;
}
