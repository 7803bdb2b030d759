#include "common/util/json.hpp"

#include <vector>

namespace lumo::json {
namespace {

// Builds a Value like the library's own DOM parser, and records duplicated keys.
class DocumentBuilder : public nlohmann::json_sax<Value> {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() override { return add(Value(nullptr)); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(v)); }
  bool string(string_t& v) override { return add(Value(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    top.key = k;
    if (top.value->contains(k)) doc_.duplicates.insert(top.pointer + pointer_step(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value* value;
    std::string pointer;
    std::string key;
  };

  // Where the next value goes, and its pointer.
  std::pair<Value*, std::string> slot() {
    if (stack_.empty()) return {&doc_.value, ""};
    Frame& top = stack_.back();
    if (top.value->is_object()) {
      Value& member = (*top.value)[top.key];
      return {&member, top.pointer + pointer_step(top.key)};
    }
    const std::size_t index = top.value->size();
    top.value->push_back(Value());
    return {&top.value->back(), top.pointer + "/" + std::to_string(index)};
  }

  bool add(Value v) {
    *slot().first = std::move(v);
    return true;
  }
  bool open(Value v) {
    auto [target, pointer] = slot();
    *target = std::move(v);
    stack_.push_back(Frame{target, std::move(pointer), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Document& doc_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

std::string pointer_step(std::string_view key) {
  std::string step = "/";
  for (char c : key) {
    if (c == '~') step += "~0";
    else if (c == '/') step += "~1";
    else step += c;
  }
  return step;
}

Result<Value> parse(std::string_view text) {
  Value value = Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
}

Result<Document> parse_document(std::string_view text) {
  Document doc;
  DocumentBuilder builder(doc);
  bool ok = false;
  try {
    ok = Value::sax_parse(text, &builder);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return doc;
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

ObjectReader::ObjectReader(const Document& doc, const Value& object, std::string pointer)
    : doc_(&doc), object_(&object), pointer_(std::move(pointer)) {}

Result<const Value*> ObjectReader::member(std::string_view key) const {
  const std::string where = pointer_ + pointer_step(key);
  if (doc_->duplicates.contains(where)) return fail("duplicate field `" + std::string(key) + "`");
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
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

ObjectReader ObjectReader::nested(const Value& object, std::string_view suffix) const {
  return ObjectReader(*doc_, object, pointer_ + std::string(suffix));
}

}  // namespace lumo::json
