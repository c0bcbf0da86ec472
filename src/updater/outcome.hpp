#pragma once

// The one error vocabulary of the update work: a step either gives its value or a
// failure text that the page receives as it stands.

#include <string>
#include <utility>
#include <variant>

namespace qv::updater {

struct Failure {
  std::string message;
};

template <typename T>
using Outcome = std::variant<T, Failure>;

// The value of `outcome`, or nullptr when it failed.
template <typename T>
const T* value_of(const Outcome<T>& outcome) {
  return std::get_if<T>(&outcome);
}

template <typename T>
const Failure* failure_of(const Outcome<T>& outcome) {
  return std::get_if<Failure>(&outcome);
}

}  // namespace qv::updater
