// A value that never changes once made, shared by every copy: copying one
// copies a pointer. The scene results hold their object's outline, class
// scores and attributes this way, so that every scenario's result of one
// observation points at the same ones.
//
//   SharedValue<std::map<std::string, float>> scores{{"human", 0.9f}};
//   SharedValue<std::map<std::string, float>> again = scores;  // no copy of the map
//   again->count("human") is 1; for (const auto& [label, score] : again) ...
//
// A default-made value reads as the type's empty value without allocating
// (only for types that have one).
#pragma once

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace scw {

template <typename T>
class SharedValue {
 public:
  template <typename U = T, typename = std::enable_if_t<std::is_default_constructible_v<U>>>
  SharedValue() {}
  // Implicit, as a shared value stands for its value.
  SharedValue(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  // From a braced list of elements, as the container itself would be made.
  template <typename U = T, typename Element = typename U::value_type>
  SharedValue(std::initializer_list<Element> elements) : value_(std::make_shared<const T>(elements)) {}

  const T& get() const {
    if constexpr (std::is_default_constructible_v<T>) {
      if (!value_) return emptyValue();
    }
    return *value_;
  }
  operator const T&() const { return get(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  // A container reads as itself: iterated, sized, searched.
  template <typename U = T>
  auto begin() const -> decltype(std::declval<const U&>().begin()) {
    return get().begin();
  }
  template <typename U = T>
  auto end() const -> decltype(std::declval<const U&>().end()) {
    return get().end();
  }
  template <typename U = T>
  auto empty() const -> decltype(std::declval<const U&>().empty()) {
    return get().empty();
  }
  template <typename U = T>
  auto size() const -> decltype(std::declval<const U&>().size()) {
    return get().size();
  }
  template <typename Key, typename U = T>
  auto count(const Key& key) const -> decltype(std::declval<const U&>().count(key)) {
    return get().count(key);
  }
  template <typename Key, typename U = T>
  auto find(const Key& key) const -> decltype(std::declval<const U&>().find(key)) {
    return get().find(key);
  }
  template <typename Index, typename U = T>
  auto operator[](const Index& index) const -> decltype(std::declval<const U&>()[index]) {
    return get()[index];
  }
  template <typename Key, typename U = T>
  auto at(const Key& key) const -> decltype(std::declval<const U&>().at(key)) {
    return get().at(key);
  }

  // The same object, not just an equal value.
  bool sharesWith(const SharedValue& other) const { return value_ == other.value_; }

  friend bool operator==(const SharedValue& a, const SharedValue& b) { return a.get() == b.get(); }
  friend bool operator!=(const SharedValue& a, const SharedValue& b) { return !(a.get() == b.get()); }
  friend bool operator==(const SharedValue& a, const T& b) { return a.get() == b; }
  friend bool operator==(const T& a, const SharedValue& b) { return a == b.get(); }
  friend bool operator!=(const SharedValue& a, const T& b) { return !(a.get() == b); }
  friend bool operator!=(const T& a, const SharedValue& b) { return !(a == b.get()); }

 private:
  static const T& emptyValue() {
    static const T instance{};
    return instance;
  }

  std::shared_ptr<const T> value_;
};

}  // namespace scw
