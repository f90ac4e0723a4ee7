#pragma once
// A JSON value behind a pointer, for records declared in light headers.

#include <memory>

#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::json {

// A JSON value held behind a pointer, so that a record declared in a light
// header can carry one as a member (the record layer reads and writes it like
// a Value, written as it is and read as any JSON value). Copies share the one immutable value; an empty box reads as null.
// Construct it and read it where <nlohmann/json.hpp> is included.
class BoxedValue {
 public:
  BoxedValue() = default;
  BoxedValue(Value value);  // NOLINT: a value converts implicitly
  // The value, or null when the box is empty.
  const Value& get() const;
  friend bool operator==(const BoxedValue& a, const BoxedValue& b);

 private:
  std::shared_ptr<const Value> value_;
};

}  // namespace kavrel::json

KAVREL_JSON_DECLARE(kavrel::json::BoxedValue);
