#include "harness.h"

#include <signal.h>
#include <stdlib.h>

#include "e2e_config.h"

namespace e2e {
namespace {

std::string from_env(const char *name, const std::string &fallback) {
  const char *value = getenv(name);
  return value != nullptr ? value : fallback;
}

std::vector<std::string> emulator() {
  const char *words = getenv("TAVRIN_E2E_EMULATOR");
  if (words == nullptr)
    return TAVRIN_E2E_EMULATOR;
  std::vector<std::string> out;
  std::string word;
  for (const char *p = words;; ++p) {
    if (*p == ' ' || *p == '\0') {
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

} // namespace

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

std::ostream &operator<<(std::ostream &out, Linkage linkage) {
  return out << linkage_name(linkage);
}

tavrin::probe::Outcome run_victim(Linkage linkage,
                                  const std::vector<std::string> &argv,
                                  tavrin::probe::Options options) {
  std::string dir = from_env("TAVRIN_E2E_DIR", TAVRIN_E2E_DIR);
  std::string program = dir + "/victim-";
  switch (linkage) {
  case Linkage::static_archive:
    program += "static";
    break;
  case Linkage::shared_library:
    program += "shared";
    break;
  case Linkage::preload:
    program += "plain";
    options.extra_env.push_back(
        "LD_PRELOAD=" +
        from_env("TAVRIN_E2E_LIBRARY_DIR", TAVRIN_E2E_SHARED_LIBRARY_DIR) +
        "/" TAVRIN_E2E_SHARED_LIBRARY);
    break;
  }
  options.emulator = emulator();
  options.require_sandbox = true;
  return tavrin::probe::run(program, argv, options);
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

std::vector<std::string> only_record(const tavrin::probe::Outcome &outcome,
                                     const std::string &text) {
  return {record_of(outcome.pid, text)};
}

std::string console_of(int pid, const std::string &text) {
  return "ssp[" + std::to_string(pid) + "]: " + text + "\r\n";
}

testing::AssertionResult killed_by_sigabrt(const tavrin::probe::Outcome &o) {
  if (o.signaled && o.signal == SIGABRT)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << tavrin::probe::describe_end(o) << "; stderr: " << o.error_text;
}

testing::AssertionResult exited_with(const tavrin::probe::Outcome &o,
                                     int status) {
  if (o.exited && o.exit_status == status)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << tavrin::probe::describe_end(o) << "; stderr: " << o.error_text;
}

bool sandbox_available(const tavrin::probe::Outcome &outcome,
                       std::string &reason) {
  reason = outcome.log_unobserved_reason;
  return outcome.log_observed;
}

} // namespace e2e
