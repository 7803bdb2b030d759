#include "common/util/json.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace lumo::json {
namespace {

// Builds a Value from parser events, refusing nesting beyond kMaxDepth, and
// optionally marking members given more than once.
class Builder : public nlohmann::json_sax<Value> {
 public:
  Builder(Value& root, bool mark_repeated) : root_(root), mark_repeated_(mark_repeated) {}

  bool null() override { return add(Value(nullptr)); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(v)); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Open& top = open_.back();
    if (mark_repeated_ && top.value->contains(k)) top.repeated.push_back(k);
    top.member = &(*top.value)[k];
    return true;
  }
  bool end_object() override {
    for (const std::string& k : open_.back().repeated) (*open_.back().value)[k] = Value::binary({});
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()); }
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
    Value* value;
    Value* member = nullptr;  // of an object: the slot of the last key
    std::vector<std::string> repeated;
  };

  // Where the next value goes: the root, the last key's slot, or a new element.
  Value& slot() {
    if (open_.empty()) return root_;
    Open& top = open_.back();
    if (top.value->is_object()) return *top.member;
    top.value->push_back(Value());
    return top.value->back();
  }

  bool add(Value v) {
    slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    Value& target = slot();
    target = std::move(v);
    open_.push_back(Open{&target, nullptr, {}});
    return true;
  }

  Value& root_;
  bool mark_repeated_;
  bool too_deep_ = false;
  std::vector<Open> open_;
};

Result<Value> build(std::string_view text, bool mark_repeated) {
  Value root;
  Builder builder(root, mark_repeated);
  try {
    if (Value::sax_parse(text, &builder)) return root;
  } catch (const std::exception&) {  // the parser's own faults and allocation failures
    return fail("invalid JSON");
  }
  return fail(builder.too_deep() ? "nested too deeply" : "invalid JSON");
}

}  // namespace

Result<Value> parse(std::string_view text) { return build(text, false); }

Result<Value> parse_document(std::string_view text) { return build(text, true); }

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
