// The string family: equality (exact, folded, binary) and wildcard patterns,
// each with its negation.
#include <fmt/format.h>

#include <clocale>
#include <cwctype>

#include "pkg/base/encoding.h"
#include "pkg/base/utf8.h"
#include "pkg/policy/condition/operators.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/set/string_set.h"

namespace vorerero::policy::condition {

namespace {

using s3client::set::StringSet;

// Made once, on the first call, and never freed. newlocale returns null where C.UTF-8 is not
// available, so a caller must test the result before using it.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// kBinary compares like kEquals; it differs in that its texts are Base64 outside and decoded bytes
// inside. kLike goes through Template::Matches instead of equal().
enum class Mode { kEquals, kIgnoreCase, kBinary, kLike };

struct Flavour {
  Mode mode;
  bool negated;
  std::string_view name;
};

// Splits at the first slash after an optional leading one: "/b/k" gives "b" and "k" and goes on to
// the bucket name check, while "b" or "b/" has no object part and is refused.
Error validateCopySource(const Key& key, const name& n, const std::string& text) {
  auto [bucket, object] = path2BucketAndObject(text);
  if (object.empty()) {
    return errors::Errorf("invalid value '{}' for '{}' for {} condition", text, key.String(), n.String());
  }
  return s3client::s3utils::checkBucketNameCommon(bucket, false);
}

// The value checks of the equality operators (and, for the copy source
// only, of the pattern operators), in sorted text order.
Error validateValues(const Key& key, const name& n, const StringSet& values, bool like) {
  const std::string& k = key.String();
  for (const std::string& text : values.ToSlice()) {
    auto invalid = [&](std::string_view named) {
      return errors::Errorf("invalid value '{}' for '{}' for {} condition", text, named, n.String());
    };
    if (k == "s3:x-amz-copy-source") {
      VORERERO_RETURN_IF_ERROR(validateCopySource(key, n, text));
    } else if (like) {
      // A pattern such as "AES*" would fail the exact comparisons below.
      continue;
    } else if (k == "s3:x-amz-server-side-encryption" || k == "s3:x-amz-server-side-encryption-customer-algorithm") {
      // The comparison is exact under the ignore-case operators too: "aes256" is refused there as
      // well.
      if (text != "AES256") return invalid("s3:x-amz-server-side-encryption");
    } else if (k == "s3:x-amz-metadata-directive") {
      if (text != "COPY" && text != "REPLACE") return invalid(k);
    }
  }
  return {};
}

// One operator bound to one key and its values. The key lookup and the parsed templates depend on
// the policy alone, so they are built once here and evaluate only reads them.
class stringFunc final : public Function {
 public:
  // Members are initialised in the order they are declared, so lookup_ must stay declared after
  // k_: it is built from the stored key, the parameter having been moved from by then.
  stringFunc(Flavour f, Key k, StringSet values)
      : f_(f), name_(std::string(f.name)), k_(std::move(k)), lookup_(k_), values_(std::move(values)) {
    for (const std::string& v : values_.ToSlice()) templates_.emplace_back(v);
  }

  std::string String() const override { return fmt::format("{}:{}:{}", name_.String(), k_.String(), values_.String()); }

  // Negation turns the whole any-match round, not the single comparisons: with values a and b,
  // StringNotEquals is false for "b" and true for "c". A key without request values gives no
  // positive match, so the negated operators hold for it.
  Outcome evaluate(const ConditionValues& values) const override {
    bool holds = holdsPositive(lookup_.Values(values), values);
    return holds != f_.negated ? Outcome::kTrue : Outcome::kFalse;
  }

  const Key& key() const override { return k_; }
  const condition::name& name() const override { return name_; }

  std::map<std::string, ValueSet> toMap() const override {
    if (!k_.IsValid()) return {};
    ValueSet set;
    for (const std::string& v : values_.ToSlice()) {
      // Binary values are encoded again, so that the map holds the Base64 form that makeString
      // decodes.
      set.Add(Value::Str(f_.mode == Mode::kBinary ? encoding::Base64Encode(v) : v));
    }
    return {{k_.String(), std::move(set)}};
  }

 private:
  bool equal(std::string_view a, std::string_view b) const {
    return f_.mode == Mode::kIgnoreCase ? EqualFold(a, b) : a == b;
  }

  // One stored value matching one request value is enough; if either side has no entries, nothing
  // matches.
  bool holdsPositive(std::span<const std::string> request, const ConditionValues& values) const {
    if (request.empty()) return false;
    for (const Template& t : templates_) {
      if (f_.mode == Mode::kLike) {
        for (const std::string& r : request) {
          if (t.Matches(r, values)) return true;
        }
        continue;
      }
      // filled must live as long as stored, which may view it. It is worked out once per template,
      // outside the request loop; a text without variables is viewed in place, with no copy.
      const std::string filled = t.HasVariables() ? t.Substitute(values) : std::string();
      const std::string_view stored = t.HasVariables() ? std::string_view(filled) : std::string_view(t.text());
      for (const std::string& r : request) {
        if (equal(stored, r)) return true;
      }
    }
    return false;
  }

  Flavour f_;
  condition::name name_;
  Key k_;
  KeyLookup lookup_;
  StringSet values_;
  std::vector<Template> templates_;
};

// Decodes before it checks, so validateValues sees the decoded text: "QUVTMjU2" becomes "AES256",
// which the encryption keys accept. One text that fails to decode fails the whole call.
Result<FunctionPtr> makeString(Flavour f, const Key& key, const std::vector<std::string>& texts) {
  StringSet set;
  name n{std::string(f.name)};
  if (f.mode == Mode::kBinary) {
    for (const std::string& t : texts) {
      VORERERO_TRY(std::string decoded, encoding::Base64Decode(t));
      set.Add(std::move(decoded));
    }
  } else {
    for (const std::string& t : texts) set.Add(t);
  }
  VORERERO_RETURN_IF_ERROR(validateValues(key, n, set, f.mode == Mode::kLike));
  return std::make_shared<const stringFunc>(f, key, std::move(set));
}

// These constants need static storage, because newStringTable takes them by reference as template
// arguments.
constexpr Flavour kEquals{Mode::kEquals, false, "StringEquals"};
constexpr Flavour kNotEquals{Mode::kEquals, true, "StringNotEquals"};
constexpr Flavour kEqualsIC{Mode::kIgnoreCase, false, "StringEqualsIgnoreCase"};
constexpr Flavour kNotEqualsIC{Mode::kIgnoreCase, true, "StringNotEqualsIgnoreCase"};
constexpr Flavour kBinary{Mode::kBinary, false, "BinaryEquals"};
constexpr Flavour kLike{Mode::kLike, false, "StringLike"};
constexpr Flavour kNotLike{Mode::kLike, true, "StringNotLike"};

}  // namespace

// Walks both texts rune by rune, since runes that fold together can differ in byte length. When
// one text runs out first the result is false: "ab" against "abc" leaves "c".
bool EqualFold(std::string_view a, std::string_view b) {
  locale_t loc = unicodeLocale();
  while (!a.empty() && !b.empty()) {
    size_t wa, wb;
    char32_t ra = utf8::DecodeRune(a, wa), rb = utf8::DecodeRune(b, wb);
    a.remove_prefix(wa);
    b.remove_prefix(wb);
    if (ra == rb) continue;
    // ASCII pairs are settled without the locale, so they fold even when it could not be made.
    if (ra < 0x80 && rb < 0x80) {
      auto lower = [](char32_t r) { return (r >= 'A' && r <= 'Z') ? r + 32 : r; };
      if (lower(ra) == lower(rb)) continue;
      return false;
    }
    if (loc == static_cast<locale_t>(nullptr)) return false;
    auto lo = [&](char32_t r) { return towlower_l(static_cast<wint_t>(r), loc); };
    auto up = [&](char32_t r) { return towupper_l(static_cast<wint_t>(r), loc); };
    // Agreement in either direction is enough: the two small sigmas, U+03C2 and U+03C3, differ in
    // lower case but share one capital.
    if (lo(ra) != lo(rb) && up(ra) != up(rb)) return false;
  }
  return a.empty() && b.empty();
}

Result<FunctionPtr> NewStringEqualsFunc(const Key& k, const std::vector<std::string>& v) {
  return makeString(kEquals, k, v);
}
Result<FunctionPtr> NewStringNotEqualsFunc(const Key& k, const std::vector<std::string>& v) {
  return makeString(kNotEquals, k, v);
}
Result<FunctionPtr> NewStringEqualsIgnoreCaseFunc(const Key& k, const std::vector<std::string>& v) {
  return makeString(kEqualsIC, k, v);
}
Result<FunctionPtr> NewStringNotEqualsIgnoreCaseFunc(const Key& k, const std::vector<std::string>& v) {
  return makeString(kNotEqualsIC, k, v);
}
Result<FunctionPtr> NewStringLikeFunc(const Key& k, const std::vector<std::string>& v) {
  return makeString(kLike, k, v);
}
Result<FunctionPtr> NewStringNotLikeFunc(const Key& k, const std::vector<std::string>& v) {
  return makeString(kNotLike, k, v);
}
Result<FunctionPtr> NewBinaryEqualsFunc(const Key& k, const std::vector<std::string>& v) {
  return makeString(kBinary, k, v);
}

// The string operators' values, all of which must be strings.
Result<std::vector<std::string>> valuesToStringSlice(std::string_view op, const ValueSet& values) {
  std::vector<std::string> out;
  for (const Value& v : values.values()) {
    auto s = v.GetString();
    // No conversion is tried: the integer 1 is an error, not "1".
    if (!s) return Unexpected(errors::Errorf("value must be a string for {} condition", op));
    out.push_back(std::move(*s));
  }
  return out;
}

// TableConstructor is a plain function pointer and can carry no state, so the flavour is a
// template argument and each operator gets a function of its own.
template <const Flavour& F>
Result<FunctionPtr> newStringTable(const Key& key, const ValueSet& values) {
  VORERERO_TRY(std::vector<std::string> texts, valuesToStringSlice(F.name, values));
  return makeString(F, key, texts);
}

// Declared here because the table below takes their addresses; their signatures must fit
// TableConstructor.
Result<FunctionPtr> newIPAddressFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newNotIPAddressFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newNullFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newBooleanFunc(const Key& key, const ValueSet& values);

TableConstructor operatorConstructor(std::string_view n) {
  static const std::map<std::string_view, TableConstructor> operatorConstructors = {
      {"StringEquals", &newStringTable<kEquals>},
      {"StringNotEquals", &newStringTable<kNotEquals>},
      {"StringEqualsIgnoreCase", &newStringTable<kEqualsIC>},
      {"StringNotEqualsIgnoreCase", &newStringTable<kNotEqualsIC>},
      {"BinaryEquals", &newStringTable<kBinary>},
      {"StringLike", &newStringTable<kLike>},
      {"StringNotLike", &newStringTable<kNotLike>},
      {"IpAddress", &newIPAddressFunc},
      {"NotIpAddress", &newNotIPAddressFunc},
      {"Null", &newNullFunc},
      {"Bool", &newBooleanFunc},
  };
  // The name must match exactly, case included: "stringequals" gives nullptr.
  auto it = operatorConstructors.find(n);
  return it == operatorConstructors.end() ? nullptr : it->second;
}

}  // namespace vorerero::policy::condition
