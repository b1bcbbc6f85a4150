#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvane::bench {

// The relay server started as a child process on a free loopback port; killed when this goes.
class RelayProcess {
 public:
  RelayProcess(const std::string& binary, std::vector<std::string> extra_environment = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  unsigned short port() const { return port_; }
  // Resident memory of the relay process, in KiB.
  long resident_kib() const;

 private:
  pid_t pid_ = 0;
  unsigned short port_ = 0;
};

}  // namespace korvane::bench
