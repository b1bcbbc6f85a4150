/*
 * Counts durations into histogram buckets and writes metrics as Prometheus text. Threads call
 * observe(), which touches only atomic counters; a scrape takes a snapshot(), which turns the
 * separate bucket counts into running totals, and hands it to Exposition. Exposition appends to
 * one string, so the order of calls is the order of the page: family() first, then that family's
 * samples.
 */
#include "util/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace korvane {
namespace {

constexpr double nanoseconds_per_second = 1e9;

constexpr std::array<double, 16> latency_bucket_bounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                       0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   10.0, 30.0};

// Infinities are spelled by hand because to_chars would write "inf", while the format's own
// spelling is "+Inf".
void append_number(std::string& out, double value) {
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest text that reads back as the same double takes at most 24 characters, so 32 are
  // enough.
  char digits[32];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general);
  out.append(digits, error == std::errc{} ? end : digits);
}

}  // namespace

// The bounds are copied, so the caller's array may go away. The buckets are built in place at
// their final number, since a Counter holds an atomic and cannot be moved.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), buckets_(bounds.size() + 1) {}

Histogram::Histogram() : Histogram(latency_bounds()) {}

void Histogram::observe(std::chrono::nanoseconds duration) noexcept {
  const double seconds = static_cast<double>(duration.count()) / nanoseconds_per_second;
  // Finds the first bound not below the duration, so a bound belongs to its own bucket: with the
  // latency bounds, 1 ms goes to index 3 (0.001) and 3 ms to index 5 (0.005). 40 s is past them
  // all and gives index 16, the +Inf bucket.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  buckets_[static_cast<std::size_t>(bucket)].add();
  // A negative duration is counted in the first bucket but adds nothing here, as the unsigned sum
  // would otherwise wrap.
  sum_nanoseconds_.add(static_cast<std::uint64_t>(std::max<std::chrono::nanoseconds::rep>(duration.count(), 0)));
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot{bounds_, {}, 0, 0};
  for (const Counter& bucket : buckets_) {
    // The total comes from the same reads as the buckets, so it equals the last cumulative value
    // even while other threads count. The sum is read separately and may differ by observations
    // under way.
    snapshot.count += bucket.value();
    snapshot.cumulative.push_back(snapshot.count);
  }
  snapshot.sum_seconds = static_cast<double>(sum_nanoseconds_.value()) / nanoseconds_per_second;
  return snapshot;
}

std::span<const double> latency_bounds() { return latency_bucket_bounds; }

std::string escape_label_value(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\n': escaped += "\\n"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

void Exposition::family(std::string_view name, std::string_view help, std::string_view type) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::begin_sample(std::string_view name, Labels labels, std::string_view extra_label,
                              std::string_view extra_value) {
  text_.append(name);
  // An empty extra label name means there is none; without labels the braces are left out.
  if (labels.size() == 0 && extra_label.empty()) {
    text_.push_back(' ');
    return;
  }
  text_.push_back('{');
  bool first = true;
  const auto label = [&](std::string_view key, std::string_view value) {
    if (!first) text_.push_back(',');
    first = false;
    text_.append(key).append("=\"").append(escape_label_value(value)).append("\"");
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extra_label.empty()) label(extra_label, extra_value);
  text_.append("} ");
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
  begin_sample(name, labels);
  append_number(text_, value);
  text_.push_back('\n');
}

// Integers have overloads of their own because a double cannot hold every whole number above 2^53.
void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
  begin_sample(name, labels);
  text_.append(std::to_string(value)).push_back('\n');
}

void Exposition::sample(std::string_view name, Labels labels, std::int64_t value) {
  begin_sample(name, labels);
  text_.append(std::to_string(value)).push_back('\n');
}

void Exposition::histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    std::string bound;
    // There is one more cumulative count than bounds, so the last round writes le="+Inf".
    append_number(bound, i < snapshot.bounds.size() ? snapshot.bounds[i] : INFINITY);
    begin_sample(bucket, labels, "le", bound);
    text_.append(std::to_string(snapshot.cumulative[i])).push_back('\n');
  }
  sample(std::string(name) + "_sum", labels, snapshot.sum_seconds);
  sample(std::string(name) + "_count", labels, snapshot.count);
}

}  // namespace korvane
