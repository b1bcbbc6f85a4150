#pragma once

#include "util/log_batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::testing {

// The relay's runtimes hold their log lines back until the end of a loop turn, which may come
// after the answer a test is reading. A line is always held back before what it logs is visible,
// so writing the batch out on both ends of a capture makes it hold exactly the lines logged in
// between.
inline void capture_log() {
  flush_log_batch();
  ::testing::internal::CaptureStderr();
}

inline std::string captured_log() {
  flush_log_batch();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace korvane::testing
