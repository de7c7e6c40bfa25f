// The /dev a sandboxed process sees, and the namespace in which it sees it.
#ifndef TAVRIN_PROBE_PRIVATE_DEV_H
#define TAVRIN_PROBE_PRIVATE_DEV_H

#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"

namespace tavrin::probe {

// A directory that becomes /dev: the usual device nodes (bound from the
// machine's own inside the namespace), a console as asked for, and room
// for a log socket at "log". Removed again when the run is over.
struct PrivateDev {
  std::string dir;
  int console_reader = -1;    // held open for Console::fifo_full; the
                              // master side for Console::pty
  std::string console_device; // the pty's own node, for Console::pty

  PrivateDev() = default;
  PrivateDev(const PrivateDev &) = delete;
  PrivateDev &operator=(const PrivateDev &) = delete;
  ~PrivateDev();

  std::string log_path() const { return dir + "/log"; }
  std::string console_path() const { return dir + "/console"; }
};

bool make_private_dev(PrivateDev &dev, Console console, std::string &error);

struct Namespace {
  bool network = false;         // a network namespace of its own as well
  bool pass_system_log = false; // the machine's /dev/log bound over dev/log
  std::string console_device;   // bound over dev/console where set
  // More bind mounts, source over target, made after /dev.
  std::vector<std::pair<std::string, std::string>> binds;
};

// In a child, before exec: a mount namespace of its own (entered through a
// user namespace when not root) in which dir is /dev.
bool enter_private_dev(const std::string &dir, const Namespace &how,
                       std::string &error);

} // namespace tavrin::probe

#endif
