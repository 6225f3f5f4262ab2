// Field validation: each field of a parameter record is checked against its
// rule (required, or a custom check) and every failure becomes a kit error.
//
//   datafield::DataMap rules = {
//       {&p.SourcePath, {.Name = "SourcePath", .Required = true, .ErrorMessage = "can't be empty"}}};
//   auto errs = datafield::Validate(&rules);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "svcerror/errortype.h"

namespace datafield {

using Time = std::chrono::system_clock::time_point;

namespace detail {
// Whether a field of type T can be judged, and whether it holds a value.
template <class T>
struct Holds {
  static constexpr bool kSupported = false;
  static bool Check(const T&) { return false; }
};
template <>
struct Holds<std::string> {
  static constexpr bool kSupported = true;
  static bool Check(const std::string& v) { return !v.empty(); }
};
template <>
struct Holds<bool> {
  static constexpr bool kSupported = true;
  static bool Check(bool v) { return v; }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Holds<T> {
  static constexpr bool kSupported = true;
  static bool Check(T v) { return v != 0; }
};
template <class T>
  requires std::is_floating_point_v<T>
struct Holds<T> {
  static constexpr bool kSupported = true;
  static bool Check(T v) { return v != 0; }  // a NaN holds a value
};
template <>
struct Holds<Time> {
  static constexpr bool kSupported = true;
  static bool Check(const Time& v) { return v != Time{}; }
};
template <class T>
  requires Holds<T>::kSupported
struct Holds<std::optional<T>> {
  static constexpr bool kSupported = true;
  static bool Check(const std::optional<T>& v) { return v.has_value(); }
};
template <class T>
  requires Holds<T>::kSupported
struct Holds<std::vector<T>> {
  static constexpr bool kSupported = true;
  static bool Check(const std::vector<T>& v) { return !v.empty(); }
};
}  // namespace detail

// A typed reference to one field of a record; a default one refers to nothing.
class FieldRef {
 public:
  FieldRef() = default;
  template <class T>
  FieldRef(const T* field)  // NOLINT: implicit, so a field's address is a reference
      : address_(field) {
    if (!field) return;
    if constexpr (detail::Holds<T>::kSupported) {
      holds_ = [field] { return detail::Holds<T>::Check(*field); };
    }
  }

  bool IsNull() const { return address_ == nullptr; }
  const void* address() const { return address_; }
  // Whether the field holds a value; none for a type that cannot be judged.
  std::optional<bool> HoldsValue() const {
    if (!holds_) return std::nullopt;
    return holds_();
  }

 private:
  const void* address_ = nullptr;
  std::function<bool()> holds_;
};

struct DataSpec;
using CustomCheck = std::function<kit::Error(const FieldRef& field, const DataSpec& rule)>;
using BindFunc = std::function<kit::Error(const FieldRef& field, const std::string& text,
                                          const std::vector<std::string>& values)>;

// The rule for one field.
struct DataSpec {
  std::string Name{};        // used in messages and in the error's data
  bool Required = false;     // the field must hold a value
  bool SplitCSV = false;     // not used by the validation
  std::string TimeFormat{};    // not used by the validation
  BindFunc BindStringSlice{};  // not used by the validation
  CustomCheck Validate{};      // optional custom check
  std::string ErrorMessage{};  // optional text placed in front of the kit text
};

using DataMap = std::vector<std::pair<FieldRef, DataSpec>>;

errortype::ServiceError GetRequiredError(const DataSpec& rule);
errortype::ServiceError GetTypeError(const DataSpec& rule);

// REQUIRES nothing: a null field or rule gives kit error 1005.
kit::Error ValidateField(const FieldRef* field, const DataSpec* rule);
inline kit::Error ValidateField(const FieldRef& field, const DataSpec& rule) {
  return ValidateField(&field, &rule);
}

// One kit error per failed field; empty when the record is valid. No map
// gives the single kit error 1005.
std::vector<errortype::ServiceError> Validate(const DataMap* map);

}  // namespace datafield
