#include "common/util/json.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace lumo::json {
namespace {

// Finds the number tokens of a text one after the other: outside strings, a
// number is the only token that starts with '-' or a digit, and the parser
// reports the numbers in the order they are written.
class NumberTexts {
 public:
  explicit NumberTexts(std::string_view text) : text_(text) {}

  // The next number token; empty at the end of the text.
  std::string_view next() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
          if (text_[at_] == '\\') ++at_;
        }
        ++at_;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = at_;
        while (at_ < text_.size() && std::string_view("0123456789+-.eE").find(text_[at_]) != std::string_view::npos) {
          ++at_;
        }
        return text_.substr(start, at_ - start);
      } else {
        ++at_;
      }
    }
    return {};
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The text with each number replaced by 0, for the parser, which refuses
// numbers beyond a double's range; none when a number is not well formed.
std::optional<std::string> numbers_as_zero(std::string_view text) {
  std::string shadow;
  shadow.reserve(text.size());
  NumberTexts numbers(text);
  std::size_t copied = 0;
  for (std::string_view number = numbers.next(); !number.empty(); number = numbers.next()) {
    if (!is_number_text(number)) return std::nullopt;
    const auto at = static_cast<std::size_t>(number.data() - text.data());
    shadow.append(text.substr(copied, at - copied));
    shadow += '0';
    copied = at + number.size();
  }
  shadow.append(text.substr(copied));
  return shadow;
}

// Builds a value from parser events, refusing nesting beyond kMaxDepth, and
// optionally marking members given more than once, or taking each number as
// its text from `numbers` instead of the value the parser made of it.
template <class V>
class Builder : public nlohmann::json_sax<V> {
  using Sax = nlohmann::json_sax<V>;

 public:
  Builder(V& root, bool mark_repeated, std::optional<NumberTexts> numbers = std::nullopt)
      : root_(root), mark_repeated_(mark_repeated), numbers_(numbers) {}

  bool null() override { return add(V(nullptr)); }
  bool boolean(bool v) override { return add(V(v)); }
  bool number_integer(typename Sax::number_integer_t v) override { return numbers_ ? add_text() : add(V(v)); }
  bool number_unsigned(typename Sax::number_unsigned_t v) override { return numbers_ ? add_text() : add(V(v)); }
  bool number_float(typename Sax::number_float_t v, const typename Sax::string_t&) override {
    return numbers_ ? add_text() : add(V(v));
  }
  bool string(typename Sax::string_t& v) override { return add(V(std::move(v))); }
  bool binary(typename Sax::binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(V::object()); }
  bool key(typename Sax::string_t& k) override {
    Open& top = open_.back();
    if (mark_repeated_ && top.value->contains(k)) top.repeated.push_back(k);
    top.member = &(*top.value)[k];
    return true;
  }
  bool end_object() override {
    for (const std::string& k : open_.back().repeated) (*open_.back().value)[k] = V::binary({});
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(V::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool too_deep() const { return too_deep_; }

 private:
  struct Open {
    V* value;
    V* member = nullptr;  // of an object: the slot of the last key
    std::vector<std::string> repeated;
  };

  // Where the next value goes: the root, the last key's slot, or a new element.
  V& slot() {
    if (open_.empty()) return root_;
    Open& top = open_.back();
    if (top.value->is_object()) return *top.member;
    top.value->push_back(V());
    return top.value->back();
  }

  bool add(V v) {
    slot() = std::move(v);
    return true;
  }
  bool add_text() {
    const std::string_view text = numbers_->next();
    if (text.empty()) return false;
    return add(V::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText));
  }
  bool open(V v) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    V& target = slot();
    target = std::move(v);
    open_.push_back(Open{&target, nullptr, {}});
    return true;
  }

  V& root_;
  bool mark_repeated_;
  std::optional<NumberTexts> numbers_;
  bool too_deep_ = false;
  std::vector<Open> open_;
};

// Reads `text`; with `number_texts`, each number is taken from there (in
// order) rather than from what the parser makes of `text`.
template <class V>
Result<V> build(std::string_view text, bool mark_repeated, std::optional<NumberTexts> number_texts = std::nullopt) {
  V root;
  Builder<V> builder(root, mark_repeated, number_texts);
  try {
    if (V::sax_parse(text, &builder)) return root;
  } catch (const std::exception&) {  // the parser's own faults and allocation failures
    return fail("invalid JSON");
  }
  return fail(builder.too_deep() ? "nested too deeply" : "invalid JSON");
}

std::string scalar_text(const Editable& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    if (bytes.has_subtype() && bytes.subtype() == kNumberText) return std::string(bytes.begin(), bytes.end());
    return "null";  // never read from a text
  }
  return value.dump(-1, ' ', false, Editable::error_handler_t::replace);
}

void write_editable(const Editable& value, std::size_t depth, std::string& out) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    out += object ? "{}" : value.is_array() ? "[]" : scalar_text(value);
    return;
  }
  const std::string inner((depth + 1) * 2, ' ');
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += inner;
    if (object) out += scalar_text(Editable(it.key())) + ": ";
    write_editable(it.value(), depth + 1, out);
  }
  out += "\n" + std::string(depth * 2, ' ') + (object ? "}" : "]");
}

}  // namespace

Result<Value> parse(std::string_view text) { return build<Value>(text, false); }

Result<Value> parse_document(std::string_view text) { return build<Value>(text, true); }

Result<Editable> parse_editable(std::string_view text) {
  const auto shadow = numbers_as_zero(text);
  if (!shadow) return fail("invalid JSON");
  return build<Editable>(*shadow, false, NumberTexts(text));
}

std::string dump_editable(const Editable& document) {
  std::string out;
  write_editable(document, 0, out);
  return out + "\n";
}

std::optional<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

Result<const Value*> ObjectReader::member(std::string_view key) const {
  const auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  if (it->is_binary()) return fail("duplicate field `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> ObjectReader::required_string(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return fail("missing field `" + std::string(key) + "`");
  if (!(*m)->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return (*m)->get<std::string>();
}

Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
  if (!(*m)->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return std::optional<std::string>((*m)->get<std::string>());
}

Result<std::optional<std::uint32_t>> ObjectReader::optional_u32(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint32_t>();
  const auto v = as_unsigned(**m, UINT32_MAX);
  if (!v) return fail("invalid value for `" + std::string(key) + "`, expected u32");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

}  // namespace lumo::json
