/*
 * Runs a test program in the probe's sandbox and builds the texts its log and console are compared
 * with. run_victim finds the program for a linkage and passes it to run_program, which completes
 * the options (preload or library path, logger, emulator), calls the probe and returns its
 * Outcome. canary_text and legacy_text compose a message; record_of and console_of wrap it with
 * the process id as each destination shows it. Environment variables, read afresh at each call,
 * take the place of values fixed at build time.
 */
#include "harness.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "e2e_config.h"

namespace e2e {
namespace {

// Only an unset variable gives the fallback; one set to nothing gives an empty string.
std::string from_env(const char *name, const std::string &fallback) {
  const char *value = getenv(name);
  return value != nullptr ? value : fallback;
}

// Splits on spaces without any quoting, so a word cannot itself contain a space. A variable that
// is set but empty gives no words, which turns off an emulator named by the build.
std::vector<std::string> emulator() {
  const char *words = getenv("TAVRIN_E2E_EMULATOR");
  if (words == nullptr)
    return TAVRIN_E2E_EMULATOR;
  std::vector<std::string> out;
  std::string word;
  for (const char *p = words;; ++p) {
    // The final NUL is handled like a space, so that the last word is stored before the loop ends.
    if (*p == ' ' || *p == '\0') {
      // Runs of spaces would otherwise put empty arguments on the command line.
      if (!word.empty())
        out.push_back(word);
      word.clear();
      if (*p == '\0')
        break;
    } else {
      word += *p;
    }
  }
  return out;
}

// Set where the tests run on a machine of their own (the emulated board):
// the file its log daemon writes, to which the records go instead of a
// private socket.
const char *system_log() { return getenv("TAVRIN_E2E_SYSTEM_LOG"); }

int index_of(const char *const names[], size_t count, const std::string &name) {
  for (size_t i = 0; i < count; ++i)
    if (name == names[i])
      return static_cast<int>(i);
  return -1;
}

// A syslog daemon files "<14>ssp[42]: text" as "user.info ssp[42]: text";
// this gives back the priority as it was sent, so that one expectation
// serves both. A line not in that form is left as it is, to be seen.
std::string as_sent(const std::string &filed) {
  // 12 to 15 have no names.
  static const char *const facilities[] = {
      "kern",   "user",   "mail",   "daemon", "auth",     "syslog",
      "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
      "-",      "-",      "-",      "-",      "local0",   "local1",
      "local2", "local3", "local4", "local5", "local6",   "local7"};
  static const char *const levels[] = {"emerg", "alert",  "crit", "err",
                                       "warn",  "notice", "info", "debug"};
  // The first dot has to come before the first space: in "ssp[42]: a.b" the dot belongs to the
  // text, and the line is returned unchanged.
  size_t dot = filed.find('.');
  size_t space = filed.find(' ');
  if (dot == std::string::npos || space == std::string::npos || dot > space)
    return filed;
  // A name's position in its table is its code: "user.info" gives 1 and 6, and 1 * 8 + 6 makes
  // "<14>".
  int facility =
      index_of(facilities, std::size(facilities), filed.substr(0, dot));
  int level = index_of(levels, std::size(levels),
                       filed.substr(dot + 1, space - dot - 1));
  if (facility < 0 || level < 0)
    return filed;
  return "<" + std::to_string(facility * 8 + level) + ">" +
         filed.substr(space + 1);
}

} // namespace

const std::vector<HostileName> hostile_names = {
    {"LineFeedForgingAnAuthRecord",
     "x\n<38>sshd[1]: Accepted password for root",
     "x?<38>sshd[1]: Accepted password for root"},
    {"CrLfForgingAKernelRecord", "x\r\n<0>kernel: forged",
     "x\?\?<0>kernel: forged"},
    {"CarriageReturn", "over\rwritten", "over?written"},
    {"TerminalEscapes", "\x1b]0;owned\a\x1b[2J", "?]0;owned\?\?[2J"},
    {"Delete", "back\x7fspace", "back?space"},
    {"TabAndNul", "a\tb", "a?b"},
    {"BytesFrom0x80", "caf\xc3\xa9-\xff\x80", "caf\xc3\xa9-\xff\x80"},
    {"PerCentSigns", std::string(255, '%'), std::string(255, '%')},
};

// GoogleTest prints a parameter through this overload; the label keeps the raw control bytes off
// the terminal.
void PrintTo(const HostileName &name, std::ostream *out) { *out << name.label; }

void PrintTo(const LoggerCase &logger, std::ostream *out) {
  *out << logger.label;
}

bool has_control_bytes(const std::string &text) {
  std::string body = text;
  // One closing CR LF is dropped; a lone final line feed, or a second CR LF, still counts.
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
    body.resize(body.size() - 2);
  return std::any_of(body.begin(), body.end(), [](char c) {
    // Where char is signed, 0xc3 would be negative and pass for a byte below 0x20.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string linkage_name(Linkage linkage) {
  switch (linkage) {
  case Linkage::static_archive:
    return "Static";
  case Linkage::shared_library:
    return "Shared";
  case Linkage::preload:
    return "Preload";
  }
  return "Unknown";
}

std::string linkage_test_name(const testing::TestParamInfo<Linkage> &info) {
  return linkage_name(info.param);
}

std::ostream &operator<<(std::ostream &out, Linkage linkage) {
  return out << linkage_name(linkage);
}

bool under_emulator() { return !emulator().empty(); }

std::string victim_path(Linkage linkage, const std::string &name) {
  std::string program =
      from_env("TAVRIN_E2E_DIR", TAVRIN_E2E_DIR) + "/" + name + "-";
  switch (linkage) {
  case Linkage::static_archive:
    return program + "static";
  case Linkage::shared_library:
    return program + "shared";
  case Linkage::preload:
    return program + "plain";
  }
  return program;
}

std::string victim_dir_file(const std::string &name) {
  return from_env("TAVRIN_E2E_DIR", TAVRIN_E2E_DIR) + "/" + name;
}

tavrin::probe::Outcome run_victim(Linkage linkage,
                                  const std::vector<std::string> &argv,
                                  tavrin::probe::Options options,
                                  const std::string &library_dir) {
  return run_program(victim_path(linkage), linkage, argv, std::move(options),
                     library_dir);
}

tavrin::probe::Outcome run_program(const std::string &program, Linkage linkage,
                                   const std::vector<std::string> &argv,
                                   tavrin::probe::Options options,
                                   const std::string &library_dir) {
  // Used by the preload case alone; a shared-library program gets a search path only when the
  // caller names a directory.
  std::string libraries =
      !library_dir.empty()
          ? library_dir
          : from_env("TAVRIN_E2E_LIBRARY_DIR", TAVRIN_E2E_SHARED_LIBRARY_DIR);
  if (linkage == Linkage::preload) {
    // The handler first, before any library the case preloads itself.
    std::string preload =
        "LD_PRELOAD=" + libraries + "/" TAVRIN_E2E_SHARED_LIBRARY;
    // The entry already there is extended rather than a second one added, since two variables of
    // one name leave it unclear which is obeyed.
    auto theirs = std::find_if(
        options.extra_env.begin(), options.extra_env.end(),
        [](const std::string &v) { return v.rfind("LD_PRELOAD=", 0) == 0; });
    // sizeof counts the NUL, hence the 1 taken off: "LD_PRELOAD=/a.so" becomes "LD_PRELOAD=", the
    // handler's path, a space and "/a.so".
    if (theirs != options.extra_env.end())
      *theirs = preload + " " + theirs->substr(sizeof "LD_PRELOAD=" - 1);
    else
      options.extra_env.push_back(preload);
  } else if (linkage == Linkage::shared_library && !library_dir.empty())
    options.extra_env.push_back("LD_LIBRARY_PATH=" + library_dir);
  // Only a datagram logger is redirected to the system's log; a case that asks for another kind
  // keeps it.
  if (system_log() != nullptr &&
      options.logger == tavrin::probe::Logger::datagram) {
    options.logger = tavrin::probe::Logger::system;
    options.system_log = system_log();
  }
  options.emulator = emulator();
  options.require_sandbox = true;
  if (options.syslog_ng_root.empty())
    options.syslog_ng_root = TAVRIN_E2E_SYSLOG_NG_ROOT;
  tavrin::probe::Outcome outcome = tavrin::probe::run(program, argv, options);
  // Tests the logger actually used, after any redirection above, so expectations can always be
  // written in the "<14>" form.
  if (options.logger == tavrin::probe::Logger::system)
    for (std::string &record : outcome.records)
      record = as_sent(record);
  return outcome;
}

// Must follow the same arithmetic as legacy_long in victim.c, or the expected text differs. Block
// 27 is 1 * 26 + 1 and reads "aaaaaabb."; a length that is no multiple of nine cuts the last block
// short.
std::string long_function_name(size_t length) {
  std::string name(length, '\0');
  for (size_t i = 0; i < name.size(); ++i) {
    size_t block = i / 9, place = i % 9;
    // Divides once for each letter to the right of this one: seven times at place 0, not at all at
    // place 7.
    for (size_t digit = place; digit < 7; ++digit)
      block /= 26;
    name[i] = place == 8 ? '.' : static_cast<char>('a' + block % 26);
  }
  return name;
}

std::string canary_text(const std::string &progname) {
  return "stack smashing detected: " + progname + " terminated()";
}

std::string legacy_text(const std::string &progname,
                        const std::string &function_name) {
  return progname + ": stack smashing attack in function " + function_name +
         "()";
}

std::string record_of(int pid, const std::string &text) {
  return "<14>ssp[" + std::to_string(pid) + "]: " + text;
}

// Comparing whole vectors makes a missing, repeated or extra record fail, as does one carrying
// another process's id.
std::vector<std::string> only_record(const tavrin::probe::Outcome &outcome,
                                     const std::string &text) {
  return {record_of(outcome.pid, text)};
}

// Unlike the logged record it has no priority, and it ends in the CR LF that has_control_bytes
// allows.
std::string console_of(int pid, const std::string &text) {
  return "ssp[" + std::to_string(pid) + "]: " + text + "\r\n";
}

testing::AssertionResult killed_by_sigabrt(const tavrin::probe::Outcome &o) {
  if (o.signaled && o.signal == SIGABRT)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << tavrin::probe::describe_end(o) << "; stderr: " << o.error_text;
}

// A run ended by a signal fails here whatever exit_status holds.
testing::AssertionResult exited_with(const tavrin::probe::Outcome &o,
                                     int status) {
  if (o.exited && o.exit_status == status)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << tavrin::probe::describe_end(o) << "; stderr: " << o.error_text;
}

bool sandbox_available(const tavrin::probe::Outcome &outcome,
                       std::string &reason) {
  // Set on success too; it has meaning only when the result is false.
  reason = outcome.log_unobserved_reason;
  return outcome.log_observed;
}

} // namespace e2e
