// What listens at the program's /dev/log for one run: one of the
// sandbox's own sockets, or a real log daemon started for it.
#ifndef TAVRIN_PROBE_LOGGERS_H
#define TAVRIN_PROBE_LOGGERS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "private_dev.h"
#include "sandbox.h"

namespace tavrin::probe {

class LogSink {
public:
  virtual ~LogSink() = default;
  // Makes what the program will reach at dev.log_path(), before it starts.
  virtual bool start(const PrivateDev &dev, std::string &error) = 0;
  // Readable while records come in, or -1 where nothing is read as they do.
  virtual int live_fd() const { return -1; }
  // Takes in what has come, while the program runs.
  virtual void drain() {}
  // Once the program has ended: what was filed for it, as
  // "<PRI>tag[pid]: text" (Logger::system: as the machine's daemon filed
  // it), less the probe's own records, and anything that was not a record.
  virtual bool collect(pid_t program, std::vector<std::string> &records,
                       std::vector<std::string> &faults,
                       std::string &error) = 0;
  // Where the program's records go, for the probe's own marks and floods
  // (a daemon may listen elsewhere and be linked from dev/log).
  virtual std::string socket_path(const PrivateDev &dev) const {
    return dev.log_path();
  }
};

std::unique_ptr<LogSink> make_log_sink(const Options &options);

// The real daemons (daemons.cpp).
std::unique_ptr<LogSink> make_daemon_sink(const Options &options);

} // namespace tavrin::probe

#endif
