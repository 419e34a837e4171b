/*
 * Parses JSON text into Value trees, writes them back, and reads objects into typed fields.
 * Parsing drives Boost.JSON's basic_parser with Builder as its event handler. Containers open a
 * frame on a stack, and scalars and closed containers join the top frame or become the result,
 * while a value count and a depth limit stop oversized documents early. Writer walks a Value
 * recursively into compact or indented text, and read_object matches members to listed fields
 * through read_into.
 */
#include "protocol/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>

#include "platform/text.hpp"

namespace kestrin::json {

Value Value::object(std::initializer_list<Member> members) { return Value(Object(members)); }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Compares the variants: values are equal only with the same alternative and equal contents, so 1
// and 1.0 differ, and objects compare member by member in order.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---- Parsing -----------------------------------------------------------------------------------
namespace {

// Builds the document from Boost.JSON's parse events, keeping members in order with duplicates.
class Builder {
 public:
  // basic_parser reads these limits from its handler; the largest size_t leaves size limits to
  // kMaxValues.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // No message or file of ours comes near these; a document past them is refused while it is read,
  // before it can cost more than a small multiple of its size.
  static constexpr std::size_t kMaxValues = 65'536;

  // Filled by add when a value completes with no container open: a top-level scalar, or the
  // outermost container when it closes.
  Value result;
  // Lets parse tell the value limit apart from Boost's own errors, since count reports it with
  // Boost's array_too_large code.
  bool too_many_values = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  // The container itself is counted before its frame is pushed, so "[]" counts as one value.
  bool on_array_begin(boost::json::error_code& ec) {
    if (!count(ec)) return false;
    stack_.push_back(Frame{Value(Value::Array{}), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_object_begin(boost::json::error_code& ec) {
    if (!count(ec)) return false;
    stack_.push_back(Frame{Value(Value::Object{}), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }

  // Long strings arrive in parts; text_ gathers them until on_string brings the last one.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // Only complete strings are counted; text_ is moved out and left empty for the next string or
  // key.
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (!count(ec)) return false;
    text_.append(s.data(), s.size());
    return add(Value(std::exchange(text_, {})));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // Keys are not counted. The key waits in the object frame until add pairs it with its value, and
  // a frame is always open here because keys occur only inside objects.
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = std::exchange(text_, {});
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  // Value's constructor stores a non-negative int64 unsigned, so 5 read here and 2^63 read by
  // on_uint64 both end up as unsigned.
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    return count(ec) && add(Value(i));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
    return count(ec) && add(Value(u));
  }
  bool on_double(double d, boost::json::string_view, boost::json::error_code& ec) {
    if (!count(ec)) return false;
    // A number too large for a double is out of range, not infinity.
    if (!std::isfinite(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return add(Value(d));
  }
  bool on_bool(bool b, boost::json::error_code& ec) { return count(ec) && add(Value(b)); }
  bool on_null(boost::json::error_code& ec) { return count(ec) && add(Value(nullptr)); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  struct Frame {
    Value container;
    std::string key;  // pending key of an object frame
  };

  // Every scalar and every container adds one, so the 65,537th value fails; array_too_large only
  // stops the parser, and parse reports the real reason from too_many_values.
  bool count(boost::json::error_code& ec) {
    if (++values_ <= kMaxValues) return true;
    too_many_values = true;
    ec = boost::json::error::array_too_large;
    return false;
  }

  // Appends a finished value to the innermost open container, pairing it with the pending key in
  // an object; with no container open, it is the whole document.
  bool add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.container.is_array()) {
      top.container.as_array().push_back(std::move(v));
    } else {
      top.container.as_object().push_back(Member{std::move(top.key), std::move(v)});
    }
    return true;
  }

  // The finished container is moved out and popped before adding, so add places it in its parent,
  // or into result if it was the outermost.
  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::vector<Frame> stack_;
  std::string text_;
  std::size_t values_ = 0;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<Value> parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<Builder> p(opt);
  boost::json::error_code ec;
  // With more set to false the text is the whole input, and parsing ends after one complete value;
  // n counts the bytes consumed, which locates errors and leaves any rest for the loop below.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // Checked before ec, which then holds the array_too_large code that count set rather than a real
  // array error.
  if (p.handler().too_many_values) {
    return Error("invalid json: more than " + std::to_string(Builder::kMaxValues) + " values at byte " +
                 std::to_string(n));
  }
  if (ec == boost::json::error::too_deep) {
    return Error("invalid json: nested deeper than " + std::to_string(kMaxDepth) + " at byte " + std::to_string(n));
  }
  if (ec) {
    return Error("invalid json: " + ec.message() + " at byte " + std::to_string(n));
  }
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!is_json_space(text[i])) return Error("invalid json: trailing characters at byte " + std::to_string(i));
  }
  return std::move(p.handler().result);
}

// ---- Writing -----------------------------------------------------------------------------------
namespace {

// Appends one Value to out, recursing into arrays and objects; an indent_ below zero means compact
// output, otherwise it is the number of spaces per level.
class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  Result<void> value(const Value& v, int depth) {
    if (v.is_null()) {
      out += "null";
    } else if (v.is_bool()) {
      out += v.as_bool() ? "true" : "false";
    } else if (v.is_negative_int()) {
      number(v.as_negative_int());
    } else if (v.is_unsigned_int()) {
      number(v.as_unsigned_int());
    } else if (v.is_double()) {
      if (!std::isfinite(v.as_double())) return Error("cannot write a non-finite number");
      // to_chars gives the shortest form that reads back to the same double: 112.0 as "112", 0.1
      // as "0.1" and 1e20 as "1e+20", so the check below adds ".0" only to the first.
      auto start = out.size();
      number(v.as_double());
      // Keep it a floating point number when read back ("112.0", not "112").
      if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
    } else if (v.is_string()) {
      return string(v.as_string());
    } else if (v.is_array()) {
      const auto& a = v.as_array();
      // Each element goes on its own line one level in, the closing bracket returns to the
      // container's level, and an empty array stays "[]".
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        // The first error stops writing and is returned as it is; the partial text in out is
        // dropped by write_with.
        if (auto r = value(a[i], depth + 1); !r) return r;
      }
      if (!a.empty()) newline(depth);
      out += ']';
    } else {
      const auto& o = v.as_object();
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        if (auto r = string(o[i].key); !r) return r;
        out += indent_ >= 0 ? ": " : ":";
        if (auto r = value(o[i].value, depth + 1); !r) return r;
      }
      if (!o.empty()) newline(depth);
      out += '}';
    }
    return Ok{};
  }

  std::string out;

 private:
  template <class N>
  void number(N n) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
  }

  void newline(int depth) {
    if (indent_ < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth * indent_), ' ');
  }

  Result<void> string(const std::string& s) {
    if (!platform::is_valid_utf8(s)) return Error("cannot write text that is not valid utf-8");
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the pending run of characters written as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      // Bytes of 0x20 and up other than the quote and the backslash, which includes every byte of
      // a multi-byte character, are copied in runs; "a\nb" appends "a", then \n, then the final
      // "b".
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
      }
    }
    out.append(s, run, s.size() - run);
    out += '"';
    return Ok{};
  }

  int indent_;
};

Result<std::string> write_with(const Value& v, int indent) {
  Writer w(indent);
  if (auto r = w.value(v, 0); !r) return std::move(r).error();
  return std::move(w.out);
}

}  // namespace

Result<std::string> write_compact(const Value& v) { return write_with(v, -1); }
Result<std::string> write_pretty(const Value& v) { return write_with(v, 2); }

// ---- Record reading ----------------------------------------------------------------------------
namespace {

std::string_view kind_name(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "a boolean";
  if (v.is_negative_int() || v.is_unsigned_int()) return "an integer";
  if (v.is_double()) return "a floating point number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

Error type_error(std::string_view key, const Value& got, std::string_view expected) {
  return Error("invalid type for field `" + std::string(key) + "`: " + std::string(kind_name(got)) + ", expected " +
               std::string(expected));
}

// Dispatches on the target's pointer type; each branch checks the JSON type, and for integers the
// range, before storing, and moves strings and values out of v.
Result<void> read_into(std::string_view key, Value& v, const FieldTarget& target) {
  struct Visitor {
    std::string_view key;
    Value& v;
    Result<void> operator()(std::string* out) const {
      if (!v.is_string()) return type_error(key, v, "a string");
      *out = std::move(v.as_string());
      return Ok{};
    }
    Result<void> operator()(bool* out) const {
      if (!v.is_bool()) return type_error(key, v, "a boolean");
      *out = v.as_bool();
      return Ok{};
    }
    Result<void> operator()(std::uint32_t* out) const {
      // Only unsigned values fit: -1 is held as a negative integer and fails, as does 4294967296.
      if (!v.is_unsigned_int() || v.as_unsigned_int() > 0xFFFFFFFFull)
        return type_error(key, v, "an unsigned 32-bit integer");
      *out = static_cast<std::uint32_t>(v.as_unsigned_int());
      return Ok{};
    }
    Result<void> operator()(std::uint64_t* out) const {
      if (!v.is_unsigned_int()) return type_error(key, v, "an unsigned 64-bit integer");
      *out = v.as_unsigned_int();
      return Ok{};
    }
    Result<void> operator()(std::int64_t* out) const {
      // Negative values are already held as int64; unsigned ones fit only up to INT64_MAX, so
      // 9223372036854775808 fails.
      if (v.is_negative_int()) {
        *out = v.as_negative_int();
      } else if (v.is_unsigned_int() && v.as_unsigned_int() <= static_cast<std::uint64_t>(INT64_MAX)) {
        *out = static_cast<std::int64_t>(v.as_unsigned_int());
      } else {
        return type_error(key, v, "a signed 64-bit integer");
      }
      return Ok{};
    }
    Result<void> operator()(std::optional<std::string>* out) const {
      if (v.is_null()) {
        out->reset();
      } else if (v.is_string()) {
        *out = std::move(v.as_string());
      } else {
        return type_error(key, v, "a string or null");
      }
      return Ok{};
    }
    Result<void> operator()(Value* out) const {
      *out = std::move(v);
      return Ok{};
    }
  };
  return std::visit(Visitor{key, v}, target);
}

}  // namespace

// Finds each member's field by key, refuses a second sighting of a listed key, and converts it;
// after all members, checks that every required field was seen. Members are read in document
// order, so an error on an earlier member is reported before a later one or a missing field.
Result<void> read_object(Value& object, std::initializer_list<Field> fields) {
  if (!object.is_object()) return Error("invalid type: " + std::string(kind_name(object)) + ", expected an object");
  // At most a handful of listed keys: a bit set of seen fields is enough.
  std::uint64_t seen = 0;
  for (auto& m : object.as_object()) {
    std::size_t idx = 0;
    for (const auto& f : fields) {
      if (f.key == m.key) break;
      ++idx;
    }
    if (idx == fields.size()) continue;  // unknown keys are skipped
    const Field& f = fields.begin()[idx];
    // Bit idx records that field idx was read, so a second "seq" member finds its bit set and
    // fails even though the first was already stored.
    if (seen & (1ull << idx)) return Error("duplicate field `" + std::string(f.key) + "`");
    seen |= 1ull << idx;
    if (auto r = read_into(f.key, m.value, f.target); !r) return r;
  }
  std::size_t idx = 0;
  for (const auto& f : fields) {
    if (f.required && !(seen & (1ull << idx))) return Error("missing field `" + std::string(f.key) + "`");
    ++idx;
  }
  return Ok{};
}

}  // namespace kestrin::json
