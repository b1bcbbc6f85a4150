#pragma once

#include "util/clock.hpp"
#include "util/metrics.hpp"

namespace korvane {

// The process's resident memory, open descriptors, start time, dropped log lines and build.
void write_process_metrics(Exposition& page, WallTime started);

}  // namespace korvane
