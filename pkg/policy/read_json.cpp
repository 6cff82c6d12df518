/*
 * Builds the Json tree from the parser's SAX events instead of its ordinary parse, so that
 * repeated members can be kept. Scalars enter through put, containers through open and close, and
 * slot decides where each value lands. Parse failures and library exceptions both leave as an
 * error Result.
 */
#include "pkg/policy/read_json.h"

#include <vector>

namespace vorerero::policy {

namespace {

// Builds the document value, with the member rule above.
class builder final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json()); }
  bool boolean(bool b) override { return put(Json(b)); }
  bool number_integer(number_integer_t i) override { return put(Json(i)); }
  bool number_unsigned(number_unsigned_t u) override { return put(Json(u)); }
  bool number_float(number_float_t f, const string_t&) override { return put(Json(f)); }
  bool string(string_t& s) override { return put(Json(std::move(s))); }
  bool binary(binary_t& b) override { return put(Json::binary(std::move(b))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // One key is enough even with nesting: its value is the next event, and slot uses the key
    // before an inner object can send another.
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false stops the parser; read puts the saved text into its error.
    error = e.what();
    return false;
  }

 private:
  using members = std::vector<std::pair<const std::string, Json>>;

  // Where the next value goes: the root, the end of the open array, or the
  // open object's member named by the last key.
  Json* slot() {
    if (open_.empty()) return &root;
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(Json());
      return &parent.back();
    }
    // Appending to the underlying vector allows two entries with the same name, which the object's
    // own insertion would not.
    auto& list = static_cast<members&>(*parent.get_ptr<Json::object_t*>());
    if (key_ != "Action" && key_ != "Resource") {
      for (auto& [name, value] : list) {
        // The new value overwrites the old one in place, so the last value wins but keeps the
        // first one's position.
        if (name == key_) return &value;
      }
    }
    list.emplace_back(key_, Json());
    return &list.back().second;
  }

  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json v) {
    Json* s = slot();
    *s = std::move(v);
    open_.push_back(s);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;  // each stays put: its parent grows no more while it is open
  std::string key_;
};

// Here strict is the parser's flag: when true, anything after the value is an error. It does not
// concern unknown members.
template <class Input>
Result<Json> read(Input&& input, bool strict) {
  builder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(std::forward<Input>(input), &b, nlohmann::detail::input_format_t::json, strict);
  } catch (const nlohmann::json::exception& e) {
    b.error = e.what();
  }
  if (!ok) return Unexpected(errors::Errorf("policy is not a valid JSON document: {}", b.error));
  return std::move(b.root);
}

}  // namespace

Result<Json> readJSONText(std::string_view text) { return read(text, true); }

Result<Json> readJSONStream(std::istream& in) { return read(in, false); }

}  // namespace vorerero::policy
