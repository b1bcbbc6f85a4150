#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvane::device_bridge {

// The local MCP server: a child process whose standard input and output are pipes to us; its
// standard error is ours.
class ChildProcess {
 public:
  ChildProcess(const boost::asio::any_io_executor& executor, const std::vector<std::string>& command);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  boost::asio::posix::stream_descriptor& input() { return input_; }
  boost::asio::posix::stream_descriptor& output() { return output_; }

 private:
  pid_t pid_ = -1;
  boost::asio::posix::stream_descriptor input_;
  boost::asio::posix::stream_descriptor output_;
};

}  // namespace korvane::device_bridge
