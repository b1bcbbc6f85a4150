/*
 * Rethrows the exception that ended a task, since its message can be read only once caught; a null
 * pointer logs nothing.
 */
#include "util/task_failure.hpp"

#include "util/log.hpp"

#include <exception>

namespace korvane {

void LogTaskFailure::operator()(std::exception_ptr failure) const {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log_line(task, " ended with an error: ", outside(error.what()));
  } catch (...) {
    log_line(task, " ended with an error of unknown kind");
  }
}

}  // namespace korvane
