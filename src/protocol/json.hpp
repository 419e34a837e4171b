// A small JSON document model that keeps object members in order and keeps duplicate keys, so
// readers can reject them; strict record reading; compact and indented writing.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace kestrin::json {

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Member functions are defined below, once Member is complete (some compilers instantiate the
  // containers' members eagerly).
  Value();
  Value(std::nullptr_t);  // NOLINT
  Value(bool b);          // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i);                   // NOLINT
  Value(double d);              // NOLINT
  Value(const char* s);         // NOLINT
  Value(std::string_view s);    // NOLINT
  Value(std::string s);         // NOLINT
  Value(Array a);               // NOLINT
  Value(Object o);              // NOLINT
  // A string, or null when absent.
  Value(const std::optional<std::string>& s);  // NOLINT
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value object(std::initializer_list<Member> members);

  bool is_null() const { return data_.index() == 0; }
  bool is_bool() const { return data_.index() == 1; }
  bool is_negative_int() const { return data_.index() == 2; }
  bool is_unsigned_int() const { return data_.index() == 3; }
  bool is_double() const { return data_.index() == 4; }
  bool is_string() const { return data_.index() == 5; }
  bool is_array() const { return data_.index() == 6; }
  bool is_object() const { return data_.index() == 7; }

  bool as_bool() const;
  std::int64_t as_negative_int() const;
  std::uint64_t as_unsigned_int() const;
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object member lookup (first match), for tests and tools; nullptr if absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
inline Value::Value(I i) {
  // Non-negative integers are always held unsigned, so readers need one check per width.
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      data_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(const std::optional<std::string>& s) {
  if (s) data_ = *s;
}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

inline bool Value::as_bool() const { return std::get<1>(data_); }
inline std::int64_t Value::as_negative_int() const { return std::get<2>(data_); }
inline std::uint64_t Value::as_unsigned_int() const { return std::get<3>(data_); }
inline double Value::as_double() const { return std::get<4>(data_); }
inline const std::string& Value::as_string() const { return std::get<5>(data_); }
inline std::string& Value::as_string() { return std::get<5>(data_); }
inline const Value::Array& Value::as_array() const { return std::get<6>(data_); }
inline Value::Array& Value::as_array() { return std::get<6>(data_); }
inline const Value::Object& Value::as_object() const { return std::get<7>(data_); }
inline Value::Object& Value::as_object() { return std::get<7>(data_); }

// Parses exactly one JSON value; white space (space, tab, CR, LF) may surround it, nothing else
// may follow it. Strings must be valid UTF-8. Documents nested deeper than kMaxDepth or holding
// more than 65,536 values are refused as they are read.
inline constexpr std::size_t kMaxDepth = 64;
Result<Value> parse(std::string_view text);

// Compact form: no white space, members in order, only the quote, the backslash and control
// characters escaped, other characters written as their UTF-8 bytes. Fails on text that is not
// valid UTF-8 and on non-finite numbers.
Result<std::string> write_compact(const Value& v);
// Indented form for files: two spaces per level, ": " after keys, "[]" and "{}" when empty.
Result<std::string> write_pretty(const Value& v);

// ---- Strict record reading -------------------------------------------------------------------

// Where one listed key is read to. A string that may be null reads into std::optional<std::string>.
// `Value*` takes any value (moved out of the document).
using FieldTarget = std::variant<std::string*, bool*, std::uint32_t*, std::uint64_t*, std::int64_t*,
                                 std::optional<std::string>*, Value*>;

struct Field {
  std::string_view key;
  FieldTarget target;
  bool required = true;
};

// Reads an object into the listed fields: each listed key at most once (exactly once when
// required), other keys skipped, exact JSON types and integer widths. Values are moved out of
// `object`. Errors name the key: "missing field `ts`", "duplicate field `seq`".
Result<void> read_object(Value& object, std::initializer_list<Field> fields);

}  // namespace kestrin::json
