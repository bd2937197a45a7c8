/*
 * Decides whether one line of the history is an entry, at two depths. `read_transcript_line_fast`
 * runs the JSON library's event parser over the line and lets `FlatEntryReader` move the values
 * straight into the record, stopping at the first event that settles the outcome. The two
 * `is_..._transcript_line` checks fill no record: they walk the text from left to right against
 * the one form the writer uses. The canonical check builds on the written one and adds the
 * conditions under which the bytes could not have been written differently.
 */
#include "transcript_line_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/text.h"

namespace talvero::store::detail {
namespace {

// A flat object of scalars only; it stops at the first thing that decides the line.
class FlatEntryReader : public nlohmann::json_sax<Json> {
 public:
  explicit FlatEntryReader(RawTranscript& out) : out_(out) {}

  bool null() override { return value(Kind::kNull, nullptr, nullptr); }
  bool boolean(bool) override { return value(Kind::kOther, nullptr, nullptr); }
  // Integers and floats alike arrive in `value` as a double, since a duration is the one number
  // that is kept.
  bool number_integer(number_integer_t v) override {
    double d = static_cast<double>(v);
    return value(Kind::kNumber, nullptr, &d);
  }
  bool number_unsigned(number_unsigned_t v) override {
    double d = static_cast<double>(v);
    return value(Kind::kNumber, nullptr, &d);
  }
  bool number_float(number_float_t v, const string_t&) override {
    double d = v;
    return value(Kind::kNumber, nullptr, &d);
  }
  bool string(string_t& v) override { return value(Kind::kString, &v, nullptr); }
  bool binary(binary_t&) override { return decide(FastRead::kNoEntry); }

  bool start_object(std::size_t) override {
    // The outermost object brings the depth to 1 and goes on; an object inside it brings 2 and is
    // left to the general reader.
    if (++depth_ == 1) return true;
    return decide(FastRead::kUndecided);
  }
  bool key(string_t& k) override {
    // A key given twice makes the line no entry.
    member_ = k == "ts"           ? Member::kTs
              : k == "text"       ? Member::kText
              : k == "lang"       ? Member::kLang
              : k == "duration_s" ? Member::kDuration
                                  : Member::kOther;
    if (member_ != Member::kOther) {
      // One bit for each known member, by its place in the enum: lang is third, so its bit is 4,
      // and a second lang finds that bit set.
      unsigned bit = 1u << static_cast<unsigned>(member_);
      if ((seen_known_ & bit) != 0) return decide(FastRead::kNoEntry);
      seen_known_ |= bit;
      return true;
    }
    // Unknown members are tolerated, but their names have to be kept so that a repeated one is
    // noticed.
    if (std::find(seen_other_.begin(), seen_other_.end(), k) != seen_other_.end()) {
      return decide(FastRead::kNoEntry);
    }
    seen_other_.push_back(std::move(k));
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // Holds at the top level too: a line that is an array is undecided, while a line that is a bare
  // number is no entry.
  bool start_array(std::size_t) override { return decide(FastRead::kUndecided); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return decide(FastRead::kNoEntry);
  }

  std::optional<FastRead> decided() const { return decided_; }
  // Both members an entry needs (their types were checked as they came).
  bool complete() const {
    unsigned needed =
        (1u << static_cast<unsigned>(Member::kTs)) | (1u << static_cast<unsigned>(Member::kText));
    return (seen_known_ & needed) == needed;
  }

 private:
  enum class Kind { kNull, kString, kNumber, kOther };
  enum class Member { kTs, kText, kLang, kDuration, kOther };

  // The false returned here travels back through the handler and makes the parser stop, so no
  // later event overwrites the outcome.
  bool decide(FastRead outcome) {
    decided_ = outcome;
    return false;
  }

  bool value(Kind kind, string_t* text, const double* number) {
    if (depth_ == 0) return decide(FastRead::kNoEntry);  // a line that is no object
    switch (member_) {
      case Member::kTs:
      case Member::kText:
        if (kind != Kind::kString) return decide(FastRead::kNoEntry);
        (member_ == Member::kTs ? out_.ts : out_.text) = std::move(*text);
        break;
      case Member::kLang:
        // A null is accepted and leaves the field as the fresh record has it; the same goes for
        // the duration below.
        if (kind == Kind::kString) {
          out_.lang = std::move(*text);
        } else if (kind != Kind::kNull) {
          return decide(FastRead::kNoEntry);
        }
        break;
      case Member::kDuration:
        if (kind == Kind::kNumber) {
          out_.duration_s = *number;
        } else if (kind != Kind::kNull) {
          return decide(FastRead::kNoEntry);
        }
        break;
      case Member::kOther:
        break;
    }
    return true;
  }

  // Belongs to the caller and is filled while parsing, so it may hold part of an entry when the
  // line turns out to be none.
  RawTranscript& out_;
  int depth_ = 0;
  Member member_ = Member::kOther;
  unsigned seen_known_ = 0;
  std::vector<std::string> seen_other_;
  // Empty as long as no handler has stopped the parse; a complete flat object leaves it empty to
  // the end.
  std::optional<FastRead> decided_;
};

// Takes `literal` at the front of `rest`.
bool take(std::string_view& rest, std::string_view literal) {
  // On a mismatch `rest` stays as it was, which lets a caller try `null` first and a string or
  // number after it.
  if (rest.substr(0, literal.size()) != literal) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// A JSON string at the front of `rest` with only the short escapes.
bool take_plain_string(std::string_view& rest) {
  constexpr auto npos = std::string_view::npos;
  if (!take(rest, "\"")) return false;
  bool ascii = true;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '"') {
      // Pure ASCII is valid UTF-8 already, so the full check runs just for strings with a byte of
      // 0x80 or more.
      if (!ascii && !text::is_valid_utf8(rest.substr(0, i))) return false;
      rest.remove_prefix(i + 1);
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) ascii = false;
    if (c == '\\') {
      if (++i == rest.size() || std::string_view(R"("\/bfnrt)").find(rest[i]) == npos) return false;
    }
  }
  return false;
}

// A number at the front of `rest` as -?(0|[1-9][0-9]*)(.[0-9]+)?, short enough to be finite.
bool take_plain_number(std::string_view& rest) {
  std::size_t i = rest.substr(0, 1) == "-" ? 1 : 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    return i - from;
  };
  // Has to be noted before `digits` moves `i`, which is 1 here just when a minus sign was skipped.
  const bool negative = i == 1;
  std::size_t whole = digits();
  // Refuses a missing whole part and a leading zero: 007 has three digits starting with 0, while a
  // single 0 passes.
  if (whole == 0 || (whole > 1 && rest[i - whole] == '0')) return false;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else if (negative && whole == 1 && rest[1] == '0') {
    return false;  // -0 reads as the integer 0, which the page would get as -0
  }
  // Without an exponent, 64 characters stay below 1e64, far inside the range of a double.
  if (i > 64) return false;
  rest.remove_prefix(i);
  return true;
}

}  // namespace

bool is_written_transcript_line(std::string_view line) {
  std::string_view rest = line;
  // The order is the grammar: each step removes its piece from `rest`, and the first that fails
  // ends the chain. What remains at the end must be the closing brace alone.
  return take(rest, "{\"ts\":") && take_plain_string(rest) && take(rest, ",\"text\":") &&
         take_plain_string(rest) && take(rest, ",\"lang\":") &&
         (take(rest, "null") || take_plain_string(rest)) && take(rest, ",\"duration_s\":") &&
         (take(rest, "null") || take_plain_number(rest)) && rest == "}";
}

bool is_canonical_transcript_line(std::string_view line) {
  // An escaped backslash followed by a slash contains the same two characters and is refused as
  // well; that merely forgoes the copy.
  if (!is_written_transcript_line(line) || line.find("\\/") != std::string_view::npos) {
    return false;
  }
  // The last member, so the last of these marks is its own; the written form ends with '}'.
  constexpr std::string_view kDuration = ",\"duration_s\":";
  std::string_view number = line.substr(line.rfind(kDuration) + kDuration.size());
  number.remove_suffix(1);
  if (number == "null") return true;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return false;
  }
  char shortest[64];
  // Formats the value again with the library's own routine and compares the text: 1.50 comes back
  // as 1.5 and 12 as 12.0, so neither is canonical, while 12.5 is.
  char* written = nlohmann::detail::to_chars(shortest, shortest + sizeof shortest, value);
  return number == std::string_view(shortest, static_cast<std::size_t>(written - shortest));
}

FastRead read_transcript_line_fast(std::string_view line, RawTranscript& out) {
  // Has to come before parsing, because the JSON library would skip the mark silently. `out` is
  // not touched in this case.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return FastRead::kUndecided;
  out = RawTranscript{};
  FlatEntryReader reader(out);
  bool ok = Json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  // Looked at before `ok`, since a handler that stops the parse makes `ok` false whatever it
  // decided.
  if (auto decided = reader.decided()) return *decided;
  if (!ok) return FastRead::kNoEntry;
  return reader.complete() ? FastRead::kEntry : FastRead::kNoEntry;
}

}  // namespace talvero::store::detail
