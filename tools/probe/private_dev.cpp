/*
 * Builds a directory to stand in for /dev, then mounts it there for one process and its children.
 * make_private_dev runs first, in the parent, and puts empty files, links and the chosen console
 * in a temporary directory. enter_private_dev runs later, in the forked child, and binds real
 * nodes over those files before the directory itself goes over /dev. The mounts stay in the
 * child's namespace, so the parent's destructor removes only the plain directory.
 */
#include "private_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "util.h"

namespace tavrin::probe {
namespace {

// Device nodes of the machine's /dev that the private one passes through,
// so that ordinary programs (an emulator and the log daemons too) still
// find them.
const char *const passed_devices[] = {"null",   "zero",    "full",
                                      "random", "urandom", "tty"};

bool touch(const std::string &path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  // The umask trims the mode given to open (022 turns 0666 into 0644), so the full mode is set
  // again here.
  fchmod(fd, 0666);
  close(fd);
  return true;
}

bool make_console(PrivateDev &dev, Console console, std::string &error) {
  std::string path = dev.console_path();
  switch (console) {
  case Console::absent:
    return true;
  case Console::capture:
    if (touch(path))
      return true;
    break;
  case Console::fifo_no_reader:
    if (mkfifo(path.c_str(), 0666) == 0)
      return true;
    break;
  case Console::pty: {
    dev.console_reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (dev.console_reader < 0 || grantpt(dev.console_reader) != 0 ||
        unlockpt(dev.console_reader) != 0 || !touch(path))
      break;
    dev.console_device = ptsname(dev.console_reader);
    // Raw, so that what reaches it is read back byte for byte.
    int slave = open(dev.console_device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (slave < 0 || tcgetattr(slave, &raw) != 0)
      break;
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // The raw settings belong to the terminal, not to this descriptor, and last while the master
    // stays open.
    close(slave);
    fcntl(dev.console_reader, F_SETFL, O_NONBLOCK);
    return true;
  }
  case Console::fifo_full: {
    if (mkfifo(path.c_str(), 0666) != 0)
      break;
    // A reader that never reads, and the pipe filled up to it.
    dev.console_reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Must follow the reader: a non-blocking write-only open of a FIFO without one fails with
    // ENXIO.
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (dev.console_reader < 0 || writer < 0)
      break;
    char filler[4096] = {};
    while (write(writer, filler, sizeof filler) > 0) {
    }
    // On Linux a non-blocking write of 4096 bytes to a pipe is all or nothing, so the first loop
    // can stop with a smaller gap left; single bytes fill it.
    while (write(writer, filler, 1) > 0) {
    }
    close(writer);
    return true;
  }
  }
  error = errno_text("console");
  return false;
}

} // namespace

PrivateDev::~PrivateDev() {
  if (console_reader >= 0)
    close(console_reader);
  remove_tree(dir);
}

bool make_private_dev(PrivateDev &dev, Console console, std::string &error) {
  dev.dir = make_temp_dir("tavrin-probe");
  if (dev.dir.empty()) {
    error = errno_text("mkdtemp");
    return false;
  }
  // These are mount points: a device node can be bound only over an existing non-directory, while
  // shm needs a directory.
  for (const char *name : passed_devices)
    touch(dev.dir + "/" + name);
  mkdir((dev.dir + "/shm").c_str(), 01777);
  const char *const links[][2] = {{"/proc/self/fd", "fd"},
                                  {"/proc/self/fd/0", "stdin"},
                                  {"/proc/self/fd/1", "stdout"},
                                  {"/proc/self/fd/2", "stderr"}};
  for (const auto &[target, name] : links) {
    if (symlink(target, (dev.dir + "/" + name).c_str()) != 0) {
      error = errno_text("symlink in the private /dev");
      return false;
    }
  }
  return make_console(dev, console, error);
}

bool enter_private_dev(const std::string &dir, const Namespace &how,
                       std::string &error) {
  // Read before unshare, because in a new user namespace without id maps both calls return the
  // overflow id.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  int net = how.network ? CLONE_NEWNET : 0;
  if (uid == 0) {
    if (unshare(CLONE_NEWNS | net) != 0) {
      error = errno_text("unshare(CLONE_NEWNS)");
      return false;
    }
  } else {
    // The user namespace is created first and grants the capabilities the others need. Id 1000 is
    // then mapped as "1000 1000 1", and setgroups must be denied before an unprivileged gid_map
    // write.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | net) != 0) {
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
  // Under shared propagation the mounts below would also show up outside this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = errno_text("making mounts private");
    return false;
  }
  for (const char *name : passed_devices)
    mount((std::string("/dev/") + name).c_str(), (dir + "/" + name).c_str(),
          nullptr, MS_BIND, nullptr);
  mount("/dev/shm", (dir + "/shm").c_str(), nullptr, MS_BIND, nullptr);
  if (!how.console_device.empty() &&
      mount(how.console_device.c_str(), (dir + "/console").c_str(), nullptr,
            MS_BIND, nullptr) != 0) {
    error = errno_text("binding the pty over the console");
    return false;
  }
  if (how.pass_system_log && mount("/dev/log", (dir + "/log").c_str(), nullptr,
                                   MS_BIND, nullptr) != 0) {
    error = errno_text("passing /dev/log through");
    return false;
  }
  // Comes after the binds above, whose /dev sources would otherwise resolve inside the private
  // directory. MS_REC carries those binds along; without it /dev/null would be the empty file.
  if (mount(dir.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    error = errno_text("mounting the private /dev");
    return false;
  }
  // From here a path under /dev, as source or target, means the private one.
  for (const auto &[source, target] : how.binds) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
              nullptr) != 0) {
      error = errno_text(("binding " + source + " over " + target).c_str());
      return false;
    }
  }
  return true;
}

} // namespace tavrin::probe
