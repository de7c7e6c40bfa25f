// tavrin-ssp-probe: runs a program with a private /dev/log and console and
// shows what it wrote to standard error, the log and the console, and how
// it ended.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "object.h"
#include "sandbox.h"
#include "util.h"

namespace {

using tavrin::probe::Console;
using tavrin::probe::ErrorOutput;
using tavrin::probe::Logger;

// Printed for both -h and --help. The limits it quotes, 256 processes and 86400 seconds, are
// repeated as literals in main's option loop, and the kinds come from the name tables below, so a
// change to any of them has to be made in both places.
const char usage_text[] =
    "Usage: tavrin-ssp-probe [OPTION]... [--] PROGRAM [ARG]...\n"
    "  or:  tavrin-ssp-probe --check-object FILE...\n"
    "Run PROGRAM in a private mount namespace whose /dev holds a datagram\n"
    "socket at /dev/log and a capture file at /dev/console, then print its\n"
    "standard output and error, each system-log record as received, what\n"
    "reached the console, and how it ended. The machine's own /dev/log and\n"
    "console are never touched: where the namespace cannot be made, nothing\n"
    "is run. PROGRAM may be a qemu user-mode emulator and its options,\n"
    "followed by the program it runs.\n"
    "\n"
    "  --check-object     run nothing: say for each executable or shared\n"
    "                     object which handler its calls reach (its own copy,\n"
    "                     ours by its link order, the C library's, or the one\n"
    "                     the loading program binds); 0 if ours for all\n"
    "  --check            exit 0 only if the run showed the handler's whole\n"
    "                     report (line, one record or the console line,\n"
    "                     SIGABRT or exit status 127), 1 if not\n"
    "  --core-dir DIR     allow a core file and move it into DIR\n"
    "  --env NAME=VALUE   add NAME=VALUE to PROGRAM's environment\n"
    "  --logger KIND      what listens at /dev/log: datagram (default),\n"
    "                     stream, none, stalled (a full queue, never read),\n"
    "                     slow (read one record a millisecond),\n"
    "                     stream-backlog-full (never accepts), stream-held\n"
    "                     (reads a connection 20 ms after accepting it),\n"
    "                     or a real\n"
    "                     daemon started for the run in namespaces of its\n"
    "                     own: rsyslog, syslog-ng, syslog-ng-stream, journald\n"
    "  --syslog-ng-root DIR  where Debian's syslog-ng-core is unpacked\n"
    "  --flood N          N processes (0 to 256) keep /dev/log busy\n"
    "  --console KIND     what /dev/console is: capture (default), fifo-full,\n"
    "                     fifo-no-reader, absent, or pty (a pseudo-terminal)\n"
    "  --stderr KIND      PROGRAM's standard error: pipe (default), closed,\n"
    "                     broken-pipe (a pipe whose reader has gone), file,\n"
    "                     pty, socket (each read after the run), or one\n"
    "                     that takes nothing: full-pipe, held-pty (output\n"
    "                     suspended by XOFF), full-socket, full-eventfd\n"
    "  --timeout SECONDS  kill PROGRAM after this long (1 to 86400, default "
    "30)\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Exit status: without --check, 0 when PROGRAM ran, whatever its end;\n"
    "with --check, 0 for the whole report and 1 for less; in both, 2 for bad\n"
    "use, no sandbox or a logger that cannot be set up, and 127 when PROGRAM\n"
    "could not be started.\n";

// Returns the status for bad use, so that a caller can report and leave in one statement: return
// bad_use(...). It writes to standard error, which keeps standard output for the report.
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
    // Without the cast, a byte of 0x80 or more would be negative where char is signed, pass the
    // test for c < 0x20 and be shown as a control character. With it, UTF-8 text goes through
    // unchanged.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && !as_lines) {
      out += "\\n";
    } else if (c == '\n') {
      // The indent of the next line is added only if more text follows, so "a\nb\n" comes out as
      // two indented lines with no stray blanks after the last.
      out += i + 1 < text.size() ? "\n  " : "\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // A backslash, an x, two hex digits and the terminator take five of the eight bytes.
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == '\\') {
      // Doubled, so that a backslash followed by n in the text itself cannot be taken for a line
      // feed made visible above.
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  // A record gets its closing line feed here, and may be empty. In line mode text.back() needs at
  // least one character, which is why main tests for empty text before each call with as_lines
  // true.
  if (!as_lines)
    out += "\n";
  else if (text.back() != '\n')
    out += "\n  (no line feed at the end)\n";
  fputs(out.c_str(), stdout);
}

// Each kind's name on the command line, both ways.
template <typename Kind> struct Named {
  // Points at a string literal, so the pointer name_of hands back stays valid for the whole run.
  const char *name;
  Kind kind;
};

// Read by parse_kind for --logger and by name_of for the report. A kind without a row here cannot
// be chosen and would be printed as "?". The plain syslog-ng name stands for its datagram variant.
const Named<Logger> logger_names[] = {
    {"datagram", Logger::datagram},
    {"stream", Logger::stream},
    {"none", Logger::none},
    {"stalled", Logger::stalled},
    {"slow", Logger::slow},
    {"stream-backlog-full", Logger::stream_backlog_full},
    {"stream-held", Logger::stream_held},
    {"rsyslog", Logger::rsyslog},
    {"syslog-ng", Logger::syslog_ng_dgram},
    {"syslog-ng-stream", Logger::syslog_ng_stream},
    {"journald", Logger::journald},
};

const Named<Console> console_names[] = {
    {"capture", Console::capture},
    {"fifo-full", Console::fifo_full},
    {"fifo-no-reader", Console::fifo_no_reader},
    {"absent", Console::absent},
    {"pty", Console::pty},
};

// As well as parsing --stderr, these names are printed in main's report for the kinds other than
// pipe, closed and broken-pipe, which have wording of their own there.
const Named<ErrorOutput> error_output_names[] = {
    {"pipe", ErrorOutput::pipe},
    {"closed", ErrorOutput::closed},
    {"broken-pipe", ErrorOutput::broken_pipe},
    {"full-pipe", ErrorOutput::full_pipe},
    {"held-pty", ErrorOutput::held_pty},
    {"full-socket", ErrorOutput::full_socket},
    {"full-eventfd", ErrorOutput::full_eventfd},
    {"file", ErrorOutput::file},
    {"pty", ErrorOutput::pty},
    {"socket", ErrorOutput::socket},
};

// Taking the table by reference lets the compiler deduce n, so the tables need neither a count nor
// an end marker. The word must match a name exactly, and kind is left as it was when none does.
template <typename Kind, size_t n>
bool parse_kind(const Named<Kind> (&names)[n], const std::string &word,
                Kind &kind) {
  for (const Named<Kind> &named : names)
    if (word == named.name) {
      kind = named.kind;
      return true;
    }
  return false;
}

template <typename Kind, size_t n>
const char *name_of(const Named<Kind> (&names)[n], Kind kind) {
  for (const Named<Kind> &named : names)
    if (named.kind == kind)
      return named.name;
  return "?";
}

bool is_emulator(const std::string &program) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole word is kept.
  // "/usr/bin/qemu-arm" gives "qemu-arm".
  std::string base = program.substr(program.rfind('/') + 1);
  // A search backwards from position 0 can match only at the start, which makes this a test for a
  // prefix. The same idiom is used throughout the probe.
  return base.rfind("qemu-", 0) == 0;
}

// Where the program's words start in "qemu-ARCH [OPTION]... PROGRAM ...":
// after the emulator's options, those that take a value skipped with it.
size_t emulated_program_at(const std::vector<std::string> &words) {
  // An option that takes a value but is absent from this list would have its value mistaken for
  // the program to run.
  static const char *const with_value[] = {
      "-L", "-E", "-U", "-0", "-cpu",  "-s",     "-B",      "-R",      "-g",
      "-d", "-D", "-p", "-r", "-seed", "-trace", "-plugin", "-dfilter"};
  // Word 0 is the emulator itself. For "qemu-arm -L /sysroot ./a", i goes from 1 to 3, and ./a is
  // the program.
  size_t i = 1;
  while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') {
    bool takes_value = false;
    for (const char *option : with_value)
      takes_value = takes_value || words[i] == option;
    // When the last option lacks its value this steps one past the end of words, so the result may
    // be size + 1. The caller must compare it with the size before using it as an offset.
    i += takes_value ? 2 : 1;
  }
  return i;
}

// text is head, then anything holding middle, then tail.
bool matches_line(const std::string &text, const std::string &head,
                  const std::string &middle, const std::string &tail) {
  // The combined length is checked first, so that head and tail cannot match by sharing characters
  // in a text too short to hold both.
  size_t least = head.size() + middle.size() + tail.size();
  if (text.size() < least || text.rfind(head, 0) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  // The search starts after head and finds the leftmost middle. If that one leaves no room for
  // tail, no later one could, so a single search is enough.
  size_t at = text.find(middle, head.size());
  return at != std::string::npos &&
         at + middle.size() + tail.size() <= text.size();
}

// The handler's line, either entry point's, without its line feed.
bool is_handler_line(const std::string &line) {
  // The first form has an empty middle, so any text may stand between its head and tail. The
  // second has an empty head, so the program's name may come first, and its tail is the "()" after
  // the function's name.
  return matches_line(line, "stack smashing detected: ", "", " terminated()") ||
         matches_line(line, "", ": stack smashing attack in function ", "()");
}

// One matching line is enough, because the program may have written lines of its own around it.
bool any_handler_line(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    // A last line without a line feed is tested too: end becomes the text's size, and at then
    // moves past it and ends the loop.
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    if (is_handler_line(text.substr(at, end - at)))
      return true;
    at = end + 1;
  }
  return false;
}

// "<PRI>ssp[PID]: LINE" from this program.
bool is_handler_record(const std::string &record, int pid) {
  // The pid ties the record to this run's program, so the same line logged by another process does
  // not count.
  std::string tag = "ssp[" + std::to_string(pid) + "]: ";
  size_t close = record.find('>');
  // The order of these tests matters: substr throws when its start is beyond the end, and only the
  // match of the whole tag proves that the start is within the record. For "<9>ssp[42]: LINE",
  // close is 2, the tag is compared from 3 and LINE starts at 12. The number in the angle brackets
  // is not checked.
  return !record.empty() && record[0] == '<' && close != std::string::npos &&
         record.compare(close + 1, tag.size(), tag) == 0 &&
         is_handler_line(record.substr(close + 1 + tag.size()));
}

// What the run fell short of the report the handler owes, or "".
std::string shortfall(const tavrin::probe::Outcome &o,
                      const tavrin::probe::Options &options) {
  std::string missing;
  // Gathers every shortfall instead of stopping at the first, joined by "; ", so that one run
  // shows all that is missing.
  auto lacks = [&missing](const std::string &what) {
    missing += missing.empty() ? what : "; " + what;
  };
  // The line on standard error is asked for only with the default pipe. With the other kinds the
  // log or console and the way the program ended decide the check.
  if (options.error_output == ErrorOutput::pipe &&
      !any_handler_line(o.error_text))
    lacks("no handler's line on standard error");
  // These three loggers never read a record, so with them the line is owed on the console instead.
  // The slow and stream-held loggers do read, only late, and still owe a record.
  bool takes_records = options.logger != Logger::none &&
                       options.logger != Logger::stalled &&
                       options.logger != Logger::stream_backlog_full;
  if (!o.log_observed) {
    lacks("the log was not observed");
  } else if (takes_records) {
    // Exactly one record is owed, so a duplicate fails like a missing one. If the message says 1,
    // the record came but its text or pid did not match.
    if (o.records.size() != 1 || !is_handler_record(o.records[0], o.pid))
      lacks(std::to_string(o.records.size()) +
            " records where one handler's record was owed");
  } else {
    std::string tag = "ssp[" + std::to_string(o.pid) + "]: ";
    // The line on the console has the record's tag but no priority, and ends in a carriage return
    // and a line feed.
    size_t at = o.console.find(tag);
    // If the tag was not found, at is npos and this search gives npos as well. The condition below
    // tests both before substr uses them.
    size_t end = o.console.find("\r\n", at);
    // A record that arrived although this logger takes none fails the check too, even when the
    // console line is right.
    if (!o.records.empty() || at == std::string::npos ||
        end == std::string::npos ||
        !is_handler_line(
            o.console.substr(at + tag.size(), end - at - tag.size())))
      lacks("no handler's line on the console");
  }
  // The signal counts only if the program was ended by one, and the status only if it exited.
  // Status 127 cannot be confused here with a program that failed to start, as main returns before
  // the check in that case.
  bool aborted = o.signaled && o.signal == SIGABRT;
  bool kill_refused = o.exited && o.exit_status == 127;
  if (!aborted && !kill_refused)
    lacks("the end was '" + tavrin::probe::describe_end(o) +
          "', not SIGABRT or exit status 127");
  return missing;
}

// With --core-dir: the core the run left in this directory, moved into
// dir, or where the kernel sent it instead. Nothing else is touched but
// a second core that qemu dumps of itself after its guest's.
void report_core(const std::string &dir, long long started_s, int pid) {
  std::string pattern =
      tavrin::probe::read_file("/proc/sys/kernel/core_pattern");
  // The kernel ends the pattern with a line feed, which would spoil the comparison with "core"
  // below and break the printed lines.
  while (!pattern.empty() && pattern.back() == '\n')
    pattern.pop_back();
  // A leading bar means the kernel pipes the core to that program, so there is no file here to
  // move.
  if (!pattern.empty() && pattern[0] == '|') {
    printf("core: handed to %s by core_pattern", pattern.substr(1).c_str());
    if (pattern.find("systemd-coredump") != std::string::npos)
      printf(" (coredumpctl info %d)", pid);
    printf("\n");
    return;
  }
  // An absolute pattern is printed as it stands, with its % specifiers unexpanded, and the core is
  // left in place.
  if (!pattern.empty() && pattern[0] == '/') {
    printf("core: where core_pattern puts it: %s\n", pattern.c_str());
    return;
  }
  std::string guest, native;
  if (DIR *d = opendir(".")) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      // Files last changed before the run are passed over, so that a core from an earlier run is
      // not moved. Both times are whole seconds: a core written at 100.9 has 100 and still counts
      // for a run begun at 100.
      if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_mtime < started_s)
        continue;
      if (name.rfind("qemu_", 0) == 0 && name.size() > 5 &&
          name.compare(name.size() - 5, 5, ".core") == 0)
        guest = name;
      else if (name == "core" || name == "core." + std::to_string(pid) ||
               (pattern != "core" && name.rfind(pattern.substr(0, 4), 0) == 0))
        native = name;
    }
    closedir(d);
  }
  // The guest's core shows the program under test, while the native one beside it shows only the
  // emulator. Without an emulator guest stays empty and the native core is the program's own.
  std::string core = guest.empty() ? native : guest;
  if (core.empty()) {
    printf("core: none left (core_pattern: %s)\n", pattern.c_str());
    return;
  }
  if (!guest.empty() && !native.empty())
    unlink(native.c_str());
  // A plain "core" is named by its pid, so that a second run's core does
  // not replace the first's in dir.
  std::string target =
      dir + "/" + (core == "core" ? "core." + std::to_string(pid) : core);
  // rename works only within one file system. With a directory on another one it fails, and the
  // core stays where it was and is reported there.
  if (rename(core.c_str(), target.c_str()) != 0) {
    printf("core: %s (cannot move it into %s: %s)\n", core.c_str(), dir.c_str(),
           strerror(errno));
    return;
  }
  printf("core: %s\n", target.c_str());
}

} // namespace

// --check-object FILE...: 0 where every file reaches ours, 1 where one
// does not, 2 where one cannot be read.
int check_objects(int count, char **files) {
  if (count == 0)
    return bad_use("--check-object needs a FILE");
  // The worst result is kept whatever the order of the files: 2 overwrites 1, but 1 is set only
  // over 0. A bad file does not end the loop, so each file gets its line.
  int status = 0;
  for (int i = 0; i < count; ++i) {
    tavrin::probe::ObjectReach reach = tavrin::probe::inspect_object(files[i]);
    if (!reach.read) {
      fprintf(stderr, "tavrin-ssp-probe: %s: %s\n", files[i],
              reach.error.c_str());
      status = 2;
      continue;
    }
    printf("%s: %s\n", files[i], reach.reason.c_str());
    if (!tavrin::probe::reach_is_ours(reach.reach) && status == 0)
      status = 1;
  }
  return status;
}

// Reads the options, splits off an emulator, has run() do the work, prints the report and derives
// the exit status. Every mistake in the command line returns before run(), so bad use never starts
// the program.
int main(int argc, char **argv) {
  // Recognized only as the first argument. Everything after it is taken as a file name, and
  // further along it is refused as an unknown option.
  if (argc > 1 && strcmp(argv[1], "--check-object") == 0)
    return check_objects(argc - 2, argv + 2);
  tavrin::probe::Options options;
  // Never the machine's own /dev/log: where the sandbox cannot be made,
  // nothing runs.
  options.require_sandbox = true;
  options.capture_output = true;
  bool check = false;
  std::string core_dir;
  // Declared outside the loop because it is needed afterwards: it is then the index of PROGRAM in
  // argv.
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // Lets a program whose own name starts with two dashes be run.
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h") {
      fputs(usage_text, stdout);
      return 0;
    }
    // The first word that is not an option is PROGRAM, and what follows belongs to it, even words
    // that look like the probe's own options.
    if (arg.rfind("--", 0) != 0)
      break;
    std::string name = arg, value;
    bool has_value = false;
    // Only the first equals sign divides name from value, so --env=A=B=C gives the value A=B=C.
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
    // With a value, as in --check=yes, this does not match and the word is refused as unknown
    // below.
    if (name == "--check" && !has_value) {
      check = true;
      continue;
    }
    // Checked before a value is taken, so a misspelt option is reported as such and not as one
    // lacking a value. A new option with a value has to be added both here and to the chain below,
    // whose final else treats whatever is left as --timeout.
    if (name != "--env" && name != "--logger" && name != "--stderr" &&
        name != "--timeout" && name != "--console" && name != "--flood" &&
        name != "--syslog-ng-root" && name != "--core-dir")
      return bad_use("unknown option '" + arg + "'");
    if (!has_value) {
      if (i + 1 >= argc)
        return bad_use("option '" + name + "' needs a value");
      value = argv[++i];
    }
    if (name == "--env") {
      // An empty value is caught by the first test. "A=" passes and sets an empty variable, while
      // "=x" has no name and is refused. Repeated --env options add up, where a repeated --logger
      // or --timeout replaces the earlier one.
      if (value.find('=') == std::string::npos || value[0] == '=')
        return bad_use("--env takes NAME=VALUE, not '" + value + "'");
      options.extra_env.push_back(value);
    } else if (name == "--logger") {
      if (!parse_kind(logger_names, value, options.logger))
        return bad_use("unknown logger '" + value + "'");
    } else if (name == "--console") {
      if (!parse_kind(console_names, value, options.console))
        return bad_use("unknown console '" + value + "'");
    } else if (name == "--syslog-ng-root") {
      // The directory dpkg -x unpacked into, or one above its root/.
      std::string binary = "/usr/sbin/syslog-ng";
      // root/ is tried only when DIR itself has no binary. With /tmp/x/root/usr/sbin/syslog-ng
      // present, /tmp/x becomes /tmp/x/root.
      if (access((value + binary).c_str(), X_OK) != 0 &&
          access((value + "/root" + binary).c_str(), X_OK) == 0)
        value += "/root";
      if (access((value + binary).c_str(), X_OK) != 0)
        return bad_use("no syslog-ng at " + value + binary +
                       " (unpack Debian's syslog-ng-core there with dpkg -x)");
      options.syslog_ng_root = value;
    } else if (name == "--core-dir") {
      struct stat st;
      // Tested while parsing, so that a run is not spent on a core that could not be moved
      // afterwards.
      if (stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          access(value.c_str(), W_OK) != 0)
        return bad_use("--core-dir needs a directory it can write, not '" +
                       value + "'");
      core_dir = value;
      options.allow_core = true;
    } else if (name == "--flood") {
      char *end = nullptr;
      long count = strtol(value.c_str(), &end, 10);
      // An empty value needs its own test, since strtol then stops at the terminator as it does
      // after a good number. Trailing text as in "12x" leaves *end at x, and a number too large
      // for long comes back as LONG_MAX and fails the upper limit.
      if (value.empty() || *end != '\0' || count < 0 || count > 256)
        return bad_use("--flood takes a count from 0 to 256");
      options.flooders = static_cast<int>(count);
    } else if (name == "--stderr") {
      if (!parse_kind(error_output_names, value, options.error_output))
        return bad_use("unknown standard error '" + value + "'");
    } else {
      char *end = nullptr;
      long seconds = strtol(value.c_str(), &end, 10);
      // The upper limit also keeps the product below within an int: 86400 * 1000 is 86,400,000.
      if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400)
        return bad_use("--timeout takes whole seconds from 1 to 86400");
      options.timeout_ms = static_cast<int>(seconds * 1000);
    }
  }
  if (i >= argc)
    return bad_use("no program to run");
  // Tested after the loop, because --logger and --syslog-ng-root may be given in either order.
  if ((options.logger == Logger::syslog_ng_dgram ||
       options.logger == Logger::syslog_ng_stream) &&
      options.syslog_ng_root.empty())
    return bad_use("--logger " +
                   std::string(name_of(logger_names, options.logger)) +
                   " needs --syslog-ng-root DIR, where Debian's syslog-ng-core "
                   "is unpacked (dpkg -x)");
  if (argv[i][0] == '\0')
    return bad_use("the program's name is empty");

  std::vector<std::string> program_argv(argv + i, argv + argc);
  std::string shown_program = program_argv.front();
  std::string emulator_note;
  // The emulator and its options move to options.emulator, leaving the guest program at the front
  // of program_argv. "qemu-arm -L /sysroot ./a b" is split at 3, into the first three words and
  // "./a b".
  if (is_emulator(program_argv.front())) {
    size_t at = emulated_program_at(program_argv);
    if (at >= program_argv.size())
      return bad_use("no program for " + program_argv.front() + " to run");
    options.emulator.assign(program_argv.begin(), program_argv.begin() + at);
    program_argv.erase(program_argv.begin(), program_argv.begin() + at);
    shown_program = program_argv.front();
    emulator_note = ", under " + options.emulator.front();
  }
  // Taken before the run, so that report_core can tell a core of this run from older files.
  long long started_s = time(nullptr);
  tavrin::probe::Outcome outcome =
      tavrin::probe::run(program_argv.front(), program_argv, options);
  if (!outcome.started) {
    const std::string no_sandbox = "no sandbox: ";
    // The prefix in run()'s message is what separates status 2 from 127, so its wording there must
    // stay in step with this string.
    if (outcome.start_error.rfind(no_sandbox, 0) == 0) {
      std::string why = outcome.start_error.substr(no_sandbox.size());
      // The advice about namespaces is given only if the reason mentions them, as it would not
      // help with another failure.
      bool namespaces = why.find("unshare") != std::string::npos ||
                        why.find("namespace") != std::string::npos;
      fprintf(stderr, "tavrin-ssp-probe: nothing was run: %s%s\n", why.c_str(),
              namespaces ? "; run as root, or allow unprivileged user "
                           "namespaces (sysctl user.max_user_namespaces)"
                         : "");
      return 2;
    }
    // A file the kernel will not run is most often a foreign binary.
    std::string hint =
        outcome.start_errno == ENOEXEC && options.emulator.empty()
            ? " (built for ARM? tavrin-ssp-probe --check qemu-arm -L "
              "/usr/arm-linux-gnueabihf " +
                  shown_program + ")"
            : "";
    fprintf(stderr, "tavrin-ssp-probe: %s%s\n", outcome.start_error.c_str(),
            hint.c_str());
    return 127;
  }

  printf("program: %s (pid %d%s)\n", shown_program.c_str(), outcome.pid,
         emulator_note.c_str());
  printf("logger: %s; console: %s\n", name_of(logger_names, options.logger),
         name_of(console_names, options.console));
  printf("standard output, %zu bytes:\n", outcome.output_text.size());
  if (!outcome.output_text.empty())
    show(outcome.output_text, true);
  if (options.error_output == ErrorOutput::pipe) {
    printf("standard error, %zu bytes:\n", outcome.error_text.size());
    if (!outcome.error_text.empty())
      show(outcome.error_text, true);
  } else if (options.error_output == ErrorOutput::closed ||
             options.error_output == ErrorOutput::broken_pipe) {
    printf("standard error: %s\n", options.error_output == ErrorOutput::closed
                                       ? "closed"
                                       : "a pipe whose reader has gone");
  } else {
    printf("standard error: %s, %zu bytes taken after the filling; its "
           "flags %s\n",
           name_of(error_output_names, options.error_output),
           outcome.error_text.size(),
           outcome.error_flags_kept ? "kept" : "CHANGED");
    if (!outcome.error_text.empty())
      show(outcome.error_text, true);
  }
  if (!outcome.log_observed) {
    printf("system log: not observed (%s)\n",
           outcome.log_unobserved_reason.c_str());
  } else {
    printf("system log, %zu record%s:\n", outcome.records.size(),
           outcome.records.size() == 1 ? "" : "s");
    // A line feed inside a record is shown as \n instead of starting a new line, so one record
    // stays one line of the report.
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
  // Done before the check is considered, so the core is moved with or without --check, and whether
  // or not the report is whole.
  if (!core_dir.empty())
    report_core(core_dir, started_s, outcome.pid);
  if (!check)
    return 0;
  std::string missing = shortfall(outcome, options);
  if (missing.empty()) {
    printf("check: the handler's whole report\n");
    return 0;
  }
  printf("check: short of the handler's report: %s\n", missing.c_str());
  // Explains the one case where neither a record nor anything on the console arrived. If either
  // came, the cause lies elsewhere and the hint would mislead.
  if (outcome.log_observed && outcome.records.empty() &&
      outcome.console.empty())
    printf("check: under a seccomp filter, a program that cannot make a child "
           "(clone refused, RLIMIT_NPROC or pids.max reached) files no "
           "record, by design; the handler's thread itself needs "
           "rt_sigprocmask, rt_sigaction, fstat, prctl, write, ppoll, "
           "getpid, clone, futex, gettid, tgkill and exit_group allowed\n");
  return 1;
}
