// The sandbox's own loggers: sockets it binds and reads itself, and the
// machine's own logger passed through.
#include "loggers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util.h"

namespace tavrin::probe {
namespace {

const char filler_record[] = "<15>tavrin-probe: filler";

bool bind_socket(int fd, const std::string &path, int backlog,
                 std::string &error) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 ||
      bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) !=
          0 ||
      chmod(path.c_str(), 0666) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0)) {
    error = errno_text("log socket");
    return false;
  }
  return true;
}

void keep(std::vector<std::string> &records, const std::string &record) {
  if (!is_probe_record(record))
    records.push_back(record);
}

// A datagram socket at /dev/log, read as records come (all of them, or one
// a millisecond), or never (its queue filled up first).
class DatagramSink : public LogSink {
public:
  enum class Reading { live, slow, stalled };
  explicit DatagramSink(Reading reading) : reading_(reading) {}
  ~DatagramSink() override {
    if (fd_ >= 0)
      close(fd_);
  }

  bool start(const PrivateDev &dev, std::string &error) override {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (!bind_socket(fd_, dev.log_path(), -1, error))
      return false;
    if (reading_ == Reading::stalled) {
      // Fill the queue, as a logger that has stopped reading would leave it.
      while (send_datagram(dev.log_path(), filler_record, MSG_DONTWAIT)) {
      }
    }
    last_read_ms_ = now_ms();
    return true;
  }

  int live_fd() const override { return reading_ == Reading::live ? fd_ : -1; }

  void drain() override {
    if (reading_ == Reading::stalled)
      return;
    long long budget = -1; // as many as there are
    if (reading_ == Reading::slow) {
      long long now = now_ms();
      budget = now - last_read_ms_;
      if (budget <= 0)
        return;
      last_read_ms_ = now;
    }
    char buf[65536];
    ssize_t n;
    while (budget != 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
      keep(records_, std::string(buf, static_cast<size_t>(n)));
      if (budget > 0)
        --budget;
    }
  }

  bool collect(pid_t, std::vector<std::string> &records,
               std::vector<std::string> &, std::string &) override {
    if (reading_ != Reading::stalled) {
      reading_ = Reading::live; // what is left, all at once
      drain();
    }
    records = records_;
    return true;
  }

private:
  Reading reading_;
  int fd_ = -1;
  long long last_read_ms_ = 0;
  std::vector<std::string> records_;
};

// A stream socket at /dev/log: each connection read to its end, a NUL
// ending each record. Bytes left without their NUL when a connection
// closes are a fault, not a record. A held sink reads a connection only
// some time after accepting it, so that a record larger than the sender's
// socket buffer cannot go in one send.
class StreamSink : public LogSink {
public:
  explicit StreamSink(long long hold_ms = 0) : hold_ms_(hold_ms) {}

  ~StreamSink() override {
    for (Peer &peer : peers_)
      if (peer.fd >= 0)
        close(peer.fd);
    if (fd_ >= 0)
      close(fd_);
  }

  bool start(const PrivateDev &dev, std::string &error) override {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return bind_socket(fd_, dev.log_path(), 16, error);
  }

  int live_fd() const override { return fd_; }

  void drain() override {
    int fd;
    while ((fd = accept4(fd_, nullptr, nullptr,
                         SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
      peers_.push_back({fd, {}, now_ms()});
    for (Peer &peer : peers_) {
      if (peer.fd < 0 || now_ms() < peer.accepted_ms + hold_ms_)
        continue;
      char buf[65536];
      ssize_t n;
      while ((n = read(peer.fd, buf, sizeof buf)) > 0)
        peer.pending.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = peer.pending.find('\0')) != std::string::npos) {
        keep(records_, peer.pending.substr(0, end));
        peer.pending.erase(0, end + 1);
      }
      if (n == 0) {
        if (!peer.pending.empty())
          faults_.push_back("a connection closed without the NUL after: " +
                            peer.pending);
        close(peer.fd);
        peer.fd = -1;
      }
    }
  }

  bool collect(pid_t, std::vector<std::string> &records,
               std::vector<std::string> &faults, std::string &) override {
    hold_ms_ = 0;
    drain();
    records = records_;
    faults = faults_;
    return true;
  }

private:
  struct Peer {
    int fd;
    std::string pending;
    long long accepted_ms;
  };
  long long hold_ms_;
  int fd_ = -1;
  std::vector<Peer> peers_;
  std::vector<std::string> records_, faults_;
};

// A stream logger that has stopped accepting: its listen queue is full.
class FullBacklogSink : public LogSink {
public:
  ~FullBacklogSink() override {
    for (int fd : waiting_)
      close(fd);
    if (fd_ >= 0)
      close(fd_);
  }

  bool start(const PrivateDev &dev, std::string &error) override {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!bind_socket(fd_, dev.log_path(), 1, error))
      return false;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s",
             dev.log_path().c_str());
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0)
        break;
      if (connect(fd, reinterpret_cast<struct sockaddr *>(&address),
                  sizeof address) != 0) {
        close(fd);
        break;
      }
      waiting_.push_back(fd);
    }
    if (errno != EAGAIN) {
      error = errno_text("filling the listen queue");
      return false;
    }
    return true;
  }

  bool collect(pid_t, std::vector<std::string> &, std::vector<std::string> &,
               std::string &) override {
    return true;
  }

private:
  int fd_ = -1;
  std::vector<int> waiting_;
};

class NoSink : public LogSink {
public:
  bool start(const PrivateDev &, std::string &) override { return true; }
  bool collect(pid_t, std::vector<std::string> &, std::vector<std::string> &,
               std::string &) override {
    return true;
  }
};

// "Dec 22 15:04:05 board user.info ssp[42]: text" -> "user.info ssp[42]: text"
std::string without_stamp_and_host(const std::string &line) {
  const size_t stamp = 16; // "Mmm dd hh:mm:ss "
  if (line.size() <= stamp)
    return line;
  size_t host_end = line.find(' ', stamp);
  return host_end == std::string::npos ? line : line.substr(host_end + 1);
}

// The machine's own /dev/log, bound over dev/log in the program's
// namespace; records are read back from the file its daemon writes.
class SystemSink : public LogSink {
public:
  explicit SystemSink(std::string file) : file_(std::move(file)) {}

  bool start(const PrivateDev &dev, std::string &error) override {
    // A placeholder the machine's own socket is bound over in the child.
    int fd = open(dev.log_path().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno_text("log placeholder");
      return false;
    }
    close(fd);
    start_ = file_size(file_);
    return true;
  }

  std::string socket_path(const PrivateDev &) const override {
    return "/dev/log";
  }

  // The daemon files records in the order they arrive, so once a mark sent
  // after the program's end is in the file, all it sent is there too.
  bool collect(pid_t program, std::vector<std::string> &records,
               std::vector<std::string> &, std::string &error) override {
    std::string mark =
        std::string(probe_tag) + ": mark " + std::to_string(program);
    if (!send_datagram("/dev/log", "<15>" + mark)) {
      error = errno_text("sending a mark to /dev/log");
      return false;
    }
    long long deadline = now_ms() + 10000;
    for (;;) {
      std::string text = read_file(file_, start_);
      std::vector<std::string> filed;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
          break; // not yet whole
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() >= mark.size() &&
            line.compare(line.size() - mark.size(), mark.size(), mark) == 0) {
          records = filed;
          return true;
        }
        keep(filed, without_stamp_and_host(line));
      }
      if (now_ms() > deadline) {
        error = "the mark never reached " + file_;
        return false;
      }
      usleep(10000);
    }
  }

private:
  std::string file_;
  off_t start_ = 0;
};

} // namespace

std::unique_ptr<LogSink> make_log_sink(const Options &options) {
  switch (options.logger) {
  case Logger::datagram:
    return std::make_unique<DatagramSink>(DatagramSink::Reading::live);
  case Logger::slow:
    return std::make_unique<DatagramSink>(DatagramSink::Reading::slow);
  case Logger::stalled:
    return std::make_unique<DatagramSink>(DatagramSink::Reading::stalled);
  case Logger::stream:
    return std::make_unique<StreamSink>();
  case Logger::stream_held:
    return std::make_unique<StreamSink>(20);
  case Logger::stream_backlog_full:
    return std::make_unique<FullBacklogSink>();
  case Logger::none:
    return std::make_unique<NoSink>();
  case Logger::system:
    return std::make_unique<SystemSink>(options.system_log);
  case Logger::rsyslog:
  case Logger::syslog_ng_dgram:
  case Logger::syslog_ng_stream:
  case Logger::journald:
    return make_daemon_sink(options);
  }
  return std::make_unique<NoSink>();
}

} // namespace tavrin::probe
