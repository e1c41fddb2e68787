// The bounded part of a reader that takes a JSON body from a peer that may be hostile as it is
// parsed, keeping only what it uses: every value counts against one bound and the arrays and
// objects open at once against another, so the cost of reading stays small whatever the body.
// Header only, for the few files that parse JSON this way: its includers link nlohmann_json.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"

namespace utils {

// One scalar value of a JSON document as it is parsed: its type and, for the types that have
// one, its value.
struct JsonScalar {
  nlohmann::json::value_t type = nlohmann::json::value_t::null;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  bool boolean = false;
  std::string* text = nullptr;  // a string's text, which the reader may move from
};

// A SAX handler that routes every event of the parse, once it is within the bounds, to three
// members of `Reader` (which may keep them private and befriend this class):
//   void scalar(const JsonScalar&)         a null, boolean, number, string or binary value
//                                          (it may refuse the value with stop(), which ends
//                                          the parse there)
//   void open(nlohmann::json::value_t)     an array or object opens
//   void close()                           the innermost open one closes
// Reader also handles `key` and gives `finish() &&`, its outcome after a whole parse as a
// utils::Result. The first bound reached or syntax error stops the parse with its message.
template <class Reader>
class BoundedJsonReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  // Reads `body` with a new Reader: what its finish() gives, or the message that stopped the
  // parse.
  [[nodiscard]] static auto read(std::string_view body) {
    using Outcome = decltype(std::declval<Reader&&>().finish());
    try {
      Reader reader;
      const BoundedJsonReader& bounded = reader;
      if (!json::sax_parse(body, &reader)) {
        return Outcome(std::unexpected(
            Error(bounded.fatal_.empty() ? std::string("invalid JSON") : bounded.fatal_)));
      }
      return Outcome(std::move(reader).finish());
    } catch (const std::exception& e) {
      return Outcome(std::unexpected(Error(e.what())));
    }
  }

  bool null() final { return scalar_event({json::value_t::null}); }
  bool boolean(bool v) final {
    JsonScalar s{json::value_t::boolean};
    s.boolean = v;
    return scalar_event(s);
  }
  bool number_integer(number_integer_t v) final {
    JsonScalar s{json::value_t::number_integer};
    s.integer = v;
    return scalar_event(s);
  }
  bool number_unsigned(number_unsigned_t v) final {
    JsonScalar s{json::value_t::number_unsigned};
    s.unsigned_integer = v;
    return scalar_event(s);
  }
  bool number_float(number_float_t v, const string_t&) final {
    JsonScalar s{json::value_t::number_float};
    s.real = v;
    return scalar_event(s);
  }
  bool string(string_t& v) final {
    JsonScalar s{json::value_t::string};
    s.text = &v;
    return scalar_event(s);
  }
  bool binary(binary_t&) final { return scalar_event({json::value_t::binary}); }
  bool start_object(std::size_t) final { return open_event(json::value_t::object); }
  bool start_array(std::size_t) final { return open_event(json::value_t::array); }
  bool end_object() final { return close_event(); }
  bool end_array() final { return close_event(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) final {
    return stop(e.what());
  }

 protected:
  // `document` names what is read in the messages of the bounds ("the answer holds ...").
  BoundedJsonReader(std::string_view document, std::size_t max_values, std::size_t max_depth)
      : document_(document), max_values_(max_values), max_depth_(max_depth) {}

  // Stops the parse with `message`; returns false for the event that stops it.
  bool stop(std::string message) {
    fatal_ = std::move(message);
    return false;
  }

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }

  bool count_value() {
    if (++values_ <= max_values_) return true;
    return stop(fmt::format("the {} holds more than {} values", document_, max_values_));
  }

  bool scalar_event(const JsonScalar& v) {
    if (!count_value()) return false;
    reader().scalar(v);
    return fatal_.empty();
  }

  bool open_event(json::value_t type) {
    if (!count_value()) return false;
    if (depth_ >= max_depth_) {
      return stop(fmt::format("the {} nests deeper than {} levels", document_, max_depth_));
    }
    ++depth_;
    reader().open(type);
    return true;
  }

  bool close_event() {
    --depth_;
    reader().close();
    return true;
  }

  std::string_view document_;
  std::size_t max_values_;
  std::size_t max_depth_;
  std::string fatal_;  // a syntax error, a bound or what the reader refused: the parse stopped
  std::size_t values_ = 0;
  std::size_t depth_ = 0;  // arrays and objects open now
};

}  // namespace utils
