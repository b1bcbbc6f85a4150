#pragma once

#include <exception>
#include <string_view>

namespace korvane {

// The completion handler of a task that runs on its own: an exception that ended it is logged
// with the task's name, instead of vanishing.
struct LogTaskFailure {
  std::string_view task;

  void operator()(std::exception_ptr failure) const;
};

}  // namespace korvane
