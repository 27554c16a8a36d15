// One device or product parameter: an optional value that carries its own
// name, so that reading an unset value fails with a text naming it.
//
//   ParamValue<bool> isPtz{"isPtz"};
//   isPtz.get();  // throws "Parameter value is unset: isPtz"
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace scw {

[[noreturn]] inline void throwUnsetParameter(const std::string& name) {
  throw std::runtime_error("Parameter value is unset: " + name);
}

template <typename T>
struct ParamValue {
  ParamValue() = default;
  explicit ParamValue(const char* parameterName) : name(parameterName) {}

  bool isSet() const { return value.has_value(); }

  const T& get() const {
    if (!value) throwUnsetParameter(name);
    return *value;
  }

  bool equals(const char* text) const {
    static_assert(std::is_same_v<T, std::string>, "equals compares texts");
    return get() == text;
  }

  ParamValue& operator=(const T& newValue) {
    value = newValue;
    return *this;
  }

  std::optional<T> value;
  const char* name = "";
};

// A set of texts; an empty set counts as unset.
template <>
struct ParamValue<std::set<std::string>> {
  ParamValue() = default;
  explicit ParamValue(const char* parameterName) : name(parameterName) {}

  bool isSet() const { return !value.empty(); }

  const std::set<std::string>& get() const {
    if (value.empty()) throwUnsetParameter(name);
    return value;
  }

  std::set<std::string> value;
  std::string name;
};

}  // namespace scw
