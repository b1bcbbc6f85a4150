#pragma once

#include "util/log_batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::testing {

// The relay's runtimes hold their log lines back until the end of a loop turn, which may come
// after the answer a test is reading, and a thread of its own writes them after that. A line is
// always held back before what it logs is visible, so handing the batch over and waiting until
// the writer wrote it, on both ends of a capture, makes the capture hold exactly the lines logged
// in between.
inline void write_log_lines_given_so_far() {
  flush_log_batch();
  wait_until_log_lines_written();
}

inline void capture_log() {
  write_log_lines_given_so_far();
  ::testing::internal::CaptureStderr();
}

inline std::string captured_log() {
  write_log_lines_given_so_far();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace korvane::testing
