// The nlohmann side of the record readers and writers.

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/boxed_value.h"
#include "core/json/detail/text_sink.h"
#include "core/json/detail/text_source.h"
#include "core/json/detail/value_sink.h"
#include "core/json/detail/value_source.h"

namespace kavrel::json {

BoxedValue::BoxedValue(Value value) : value_(std::make_shared<const Value>(std::move(value))) {}

const Value& BoxedValue::get() const {
  static const Value null_value;
  return value_ ? *value_ : null_value;
}

bool operator==(const BoxedValue& a, const BoxedValue& b) { return a.get() == b.get(); }

}  // namespace kavrel::json

bool kavrel::json::Codec<kavrel::json::BoxedValue>::read(detail::TextSource& source, BoxedValue& out) {
  Value raw;
  if (!source.get_raw(raw)) return false;
  out = BoxedValue(std::move(raw));
  return true;
}

bool kavrel::json::Codec<kavrel::json::BoxedValue>::read(detail::ValueSource& source, BoxedValue& out) {
  Value raw;
  if (!source.get_raw(raw)) return false;
  out = BoxedValue(std::move(raw));
  return true;
}

void kavrel::json::Codec<kavrel::json::BoxedValue>::write(detail::TextSink& sink, const BoxedValue& in) {
  sink.raw(in.get());
}

void kavrel::json::Codec<kavrel::json::BoxedValue>::write_value(Value& out, const BoxedValue& in) {
  detail::value::set_copy(out, in.get());
}

void kavrel::json::Codec<kavrel::json::BoxedValue>::debug(std::string& out, const BoxedValue& in) {
  detail::value::append_debug(out, in.get());
}

namespace kavrel::json::detail {

bool ValueSource::peek(Kind& kind) {
  switch (cur_->type()) {
    case Value::value_t::null: kind = Kind::Null; break;
    case Value::value_t::boolean: kind = Kind::Bool; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: kind = Kind::Number; break;
    case Value::value_t::string: kind = Kind::String; break;
    case Value::value_t::object: kind = Kind::Object; break;
    case Value::value_t::array: kind = Kind::Array; break;
    default: kind = Kind::Other; break;
  }
  return true;
}

bool ValueSource::peek_object(bool& object) {
  object = cur_->is_object();
  return true;
}

bool ValueSource::get_bool(bool& out) {
  out = *cur_->get_ptr<const Value::boolean_t*>();
  return true;
}

bool ValueSource::get_number(Number& out) {
  if (const auto* u = cur_->get_ptr<const Value::number_unsigned_t*>()) {
    out.type = Number::Type::Unsigned;
    out.u = *u;
  } else if (const auto* i = cur_->get_ptr<const Value::number_integer_t*>()) {
    if (*i >= 0) {
      out.type = Number::Type::Unsigned;
      out.u = static_cast<std::uint64_t>(*i);
    } else {
      out.type = Number::Type::Signed;
      out.i = *i;
    }
  } else {
    out.type = Number::Type::Float;
    out.f = *cur_->get_ptr<const Value::number_float_t*>();
  }
  return true;
}

bool ValueSource::get_string(std::string_view& out) {
  out = *cur_->get_ptr<const Value::string_t*>();
  return true;
}

bool ValueSource::get_raw(Value& out) {
  out = *cur_;
  return true;
}

bool ValueSource::for_each_member(const Value& object, MemberFn fn, void* ctx) {
  for (const auto& [key, member] : *object.get_ptr<const Value::object_t*>()) {
    if (!fn(ctx, key, member)) return false;
  }
  return true;
}

bool ValueSource::for_each_element(const Value& array, ElementFn fn, void* ctx) {
  const auto& elements = *array.get_ptr<const Value::array_t*>();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!fn(ctx, i, elements[i])) return false;
  }
  return true;
}

namespace value {

void set_null(Value& v) { v = nullptr; }
void set_bool(Value& v, bool b) { v = b; }
void set_u64(Value& v, std::uint64_t n) { v = n; }
void set_i64(Value& v, std::int64_t n) { v = n; }
void set_f64(Value& v, double d) {
  if (std::isfinite(d)) {
    v = d;
  } else {
    v = nullptr;
  }
}
void set_string(Value& v, std::string_view s) { v = std::string(s); }
void set_copy(Value& v, const Value& from) { v = from; }
void make_object(Value& v) { v = Value::object(); }
Value& member(Value& object, std::string_view key) {
  return (*object.get_ptr<Value::object_t*>())[std::string(key)];
}
void make_array(Value& v, std::size_t reserve) {
  v = Value::array();
  v.get_ptr<Value::array_t*>()->reserve(reserve);
}
Value& append(Value& array) { return array.get_ptr<Value::array_t*>()->emplace_back(); }
void append_debug(std::string& out, const Value& v) {
  out.append(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

}  // namespace value
}  // namespace kavrel::json::detail
