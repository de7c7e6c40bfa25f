/*
 * Gives the sandbox its file, clock and Unix-socket helpers, and tells the probe's own log records
 * from the program's. Failures come back as false, -1, zero or an empty string rather than as
 * exceptions. Both senders open a fresh connection for each record and pass it to send_all, which
 * closes it whatever the result.
 */
#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace tavrin::probe {

const char probe_tag[] = "tavrin-probe";

std::string errno_text(const char *what) {
  return std::string(what) + ": " + strerror(errno);
}

// The monotonic clock has no fixed epoch but ignores changes to the wall clock, so only
// differences between two results mean anything.
long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool write_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // A short write counts as failure, though the truncated file and the bytes already written stay
  // behind.
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string read_file(const std::string &path, off_t from) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  if (from > 0 && lseek(fd, from, SEEK_SET) != from) {
    close(fd);
    return text;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string make_temp_dir(const char *prefix) {
  std::string templ = std::string("/tmp/") + prefix + ".XXXXXX";
  if (mkdtemp(templ.data()) == nullptr)
    return {};
  // mkdtemp creates the directory with mode 0700; this lets other users enter and list it.
  chmod(templ.c_str(), 0755);
  return templ;
}

void remove_tree(const std::string &path) {
  if (path.empty())
    return;
  // FTW_DEPTH visits contents first, so each directory is empty when rmdir reaches it; FTW_PHYS
  // unlinks symbolic links themselves, and FTW_MOUNT keeps the walk off other mounted file
  // systems.
  nftw(
      path.c_str(),
      [](const char *name, const struct stat *, int type, struct FTW *) {
        if (type == FTW_DP)
          rmdir(name);
        else
          unlink(name);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

namespace {

// A socket of the type connected to the Unix socket at path, or -1.
int connect_unix(const std::string &path, int type) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address),
              sizeof address) == 0)
    return fd;
  close(fd);
  return -1;
}

bool send_all(int fd, const std::string &bytes, int flags) {
  bool sent = fd >= 0 && send(fd, bytes.data(), bytes.size(), flags) ==
                             static_cast<ssize_t>(bytes.size());
  if (fd >= 0)
    close(fd);
  return sent;
}

} // namespace

bool send_datagram(const std::string &path, const std::string &text,
                   int flags) {
  return send_all(connect_unix(path, SOCK_DGRAM), text, flags);
}

bool send_stream_record(const std::string &path, const std::string &text) {
  // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
  return send_all(connect_unix(path, SOCK_STREAM), text + "\n", MSG_NOSIGNAL);
}

bool is_probe_record(const std::string &record) {
  // "<15>tavrin-probe: ...", "<15>tavrin-probe[-]: ...", "user.debug
  // tavrin-probe: ..."
  size_t at = record.find(probe_tag);
  if (at == std::string::npos)
    return false;
  size_t gt = record.find('>');
  size_t space = record.find(' ');
  // In "<15>tavrin-probe: x" gt is 3 and at is 4; in "user.debug tavrin-probe: x" space is 10 and
  // at is 11. A missing separator gives npos, which wraps to 0 when incremented, so a tag opening
  // the record matches too.
  return at == gt + 1 || at == space + 1;
}

} // namespace tavrin::probe
