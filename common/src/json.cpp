/*
 * Parses text into an ordered value through a SAX builder, and writes values back as text. The
 * parser calls the builder for each token, and a callback that returns false ends the parse. The
 * builder keeps a stack of open containers and adds each value to the innermost one, or to the
 * root when none is open. On failure the partly built root is dropped and the builder's error is
 * returned.
 */
#include "talvero/common/json.h"

#include <fmt/format.h>

#include <vector>

namespace talvero {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Builds the value like nlohmann's own DOM parser, but refuses a key that an object already has.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    // Checked before the value is read, so a repeated key stops the parse instead of overwriting
    // the earlier member.
    if (obj.contains(k)) return fail("duplicate key \"" + k + "\"");
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The first error is kept; a later report does not replace it.
    if (error_.message.empty()) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
      auto bracket = what.find("] ");
      error_.message = bracket == std::string::npos ? what : what.substr(bracket + 2);
      error_.offset = position;
    }
    return false;
  }

  const JsonError& error() const { return error_; }
  bool too_deep() const { return too_deep_; }
  bool failed() const { return !error_.message.empty(); }

 private:
  template <typename V>
  bool add(V&& v) {
    insert(Json(std::forward<V>(v)));
    return true;
  }
  Json* insert(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      // An element needs no key; `push_back` may move its siblings, so the address is taken
      // afterwards.
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // The key is known to be new, so this creates the slot. It is used up before a nested object's
    // keys overwrite `pending_key_`.
    auto& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(Json&& container) {
    // Tested before the container is added: with 256 open, the 257th is refused and never enters
    // the tree.
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    error_.message = std::move(message);
    return false;
  }

  Json& root_;
  // Points into the tree under `root_`. Adding to a container can move its children, but only the
  // innermost open one grows, and its earlier children are closed by then, so these pointers stay
  // valid.
  std::vector<Json*> stack_;
  std::string pending_key_;
  JsonError error_;
  bool too_deep_ = false;
};

// The offset of the bracket that opens level kMaxJsonDepth + 1; only asked once the builder
// refused the text, so the text is known to nest that deep.
std::size_t offset_of_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are still taken as text.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      // Cannot drop below zero: the parser accepted everything before the offending bracket, so
      // each closer seen here has its opener.
      --depth;
    }
  }
  return text.size();
}

template <typename J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view strip_byte_order_marks(std::string_view text) {
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

Result<Json, JsonError> parse_json_strict(std::string_view text, JsonReadOptions options) {
  if (options.skip_byte_order_marks) {
    text = strip_byte_order_marks(text);
  } else if (text.substr(0, kBom.size()) == kBom) {
    // The underlying lexer would skip it silently; a reader that was not asked to must refuse.
    return err(JsonError{"syntax error at line 1, column 1: unexpected byte-order mark", 0});
  }
  Json root;
  StrictBuilder builder(root);
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true);
  if (!ok || builder.failed()) {
    JsonError e = builder.error();
    if (e.message.empty()) e.message = "invalid JSON";
    // The callbacks that open a container get no position, so the text is scanned again to find
    // it. This costs a second pass on refused texts only.
    if (builder.too_deep()) e.offset = offset_of_too_deep(text);
    return err(std::move(e));
  }
  return root;
}

std::string to_pretty_json(const Json& value) { return dump(value, 2); }
std::string to_pretty_json(const SortedJson& value) { return dump(value, 2); }
std::string to_compact_json(const Json& value) { return dump(value, -1); }
std::string to_compact_json(const SortedJson& value) { return dump(value, -1); }

}  // namespace talvero
