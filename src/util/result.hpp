#pragma once

#include <utility>
#include <variant>

namespace korvane {

// What a domain operation gives back: its value, or the reason it gives none, of a type that
// operation chooses (an HTTP answer to send instead, a startup error, a refusal).
template <typename Value, typename Error>
class Result {
 public:
  Result(Value value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return outcome_.index() == 0; }

  Value& value() & { return std::get<0>(outcome_); }
  const Value& value() const& { return std::get<0>(outcome_); }
  Value&& value() && { return std::get<0>(std::move(outcome_)); }

  Error& error() & { return std::get<1>(outcome_); }
  const Error& error() const& { return std::get<1>(outcome_); }
  Error&& error() && { return std::get<1>(std::move(outcome_)); }

 private:
  std::variant<Value, Error> outcome_;
};

}  // namespace korvane
