#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// The instruments below are updated on the hot path by every runtime thread: each is a relaxed
// atomic on a cache line of its own, so that counting never waits and threads that count
// different things never share a line. A scrape reads them as they are.

// A count that only goes up.
class Counter {
 public:
  void add(std::uint64_t amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down.
class Gauge {
 public:
  void add(std::int64_t amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  void subtract(std::int64_t amount = 1) noexcept { value_.fetch_sub(amount, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<std::int64_t> value_{0};
};

// Bounds for request latencies, from a tenth of a millisecond to the 30-second wait for a device.
std::span<const double> latency_bounds();

// Raises a gauge by one for as long as it lives.
class GaugeRaise {
 public:
  explicit GaugeRaise(Gauge& gauge) noexcept : gauge_(gauge) { gauge_.add(); }
  ~GaugeRaise() { gauge_.subtract(); }
  GaugeRaise(const GaugeRaise&) = delete;
  GaugeRaise& operator=(const GaugeRaise&) = delete;

 private:
  Gauge& gauge_;
};

// Durations counted into buckets with fixed upper bounds, in seconds.
class Histogram {
 public:
  // Upper bounds in ascending order; the last bucket, +Inf, is added.
  explicit Histogram(std::span<const double> bounds);
  // With the bounds for request latencies.
  Histogram();

  void observe(std::chrono::nanoseconds duration) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum_seconds = 0;
    std::uint64_t count = 0;
  };
  Snapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  std::vector<Counter> buckets_;  // one per bound, then +Inf
  Counter sum_nanoseconds_;
};


// The label values of an enumeration that counts something, one per value and in order, in a
// table `names`. Each such enumeration ends with `count` and specialises this beside its definition.
template <typename Key>
struct LabelNames;

// The names of `Key`'s values, checked to name every value.
template <typename Key>
constexpr const auto& label_names() {
  constexpr const auto& names = LabelNames<Key>::names;
  static_assert(names.size() == static_cast<std::size_t>(Key::count), "every value of the enumeration needs a name");
  return names;
}

// The name of one value.
template <typename Key>
constexpr std::string_view label_name(Key key) {
  return label_names<Key>()[static_cast<std::size_t>(key)];
}

// Every value of `Key`, in order.
template <typename Key>
constexpr auto every_value() {
  std::array<Key, label_names<Key>().size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<Key>(i);
  return values;
}

// One counter for each value of an enumeration.
template <typename Key>
class CountersBy {
 public:
  void add(Key key) noexcept { counters_[static_cast<std::size_t>(key)].add(); }
  std::uint64_t value(Key key) const noexcept { return counters_[static_cast<std::size_t>(key)].value(); }

 private:
  std::array<Counter, label_names<Key>().size()> counters_;
};

// A metric's labels: name and value pairs, values escaped when written.
using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds a page of the Prometheus text exposition format (version 0.0.4).
class Exposition {
 public:
  static constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

  // Starts a metric family: its HELP and TYPE lines ("counter", "gauge" or "histogram").
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  // The family's _bucket, _sum and _count samples.
  void histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot);

  const std::string& text() const { return text_; }

 private:
  void begin_sample(std::string_view name, Labels labels, std::string_view extra_label = {},
                    std::string_view extra_value = {});

  std::string text_;
};

// A label value as the exposition format writes it: backslash, double quote and newline escaped.
std::string escape_label_value(std::string_view value);

}  // namespace korvane
