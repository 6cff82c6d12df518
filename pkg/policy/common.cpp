/*
 * Reads and writes the small values that policies are built from, and walks JSON objects through a
 * table of member readers. Effect and ID parse into a temporary that is checked before it replaces
 * the old value, so a failed read changes nothing. The remaining functions check the version,
 * build the resource text and write JSON.
 */
#include "pkg/policy/common.h"

#include "pkg/base/utf8.h"
#include "pkg/policy/condition/operators.h"

namespace vorerero::policy {

Result<Json> Effect::MarshalJSON() const {
  // A default-constructed Effect holds no text and is refused here, so an unset effect is never
  // written.
  if (!IsValid()) return Unexpected(errors::Errorf("invalid effect '{}'", e_));
  return Json(e_);
}

Error Effect::UnmarshalJSON(const Json& j) {
  std::string s;
  VORERERO_RETURN_IF_ERROR(readText(j, s, "Effect"));
  Effect e{s};
  // The comparison minds case: "allow" is refused.
  if (!e.IsValid()) return errors::Errorf("invalid effect '{}'", s);
  *this = std::move(e);
  return {};
}

bool ID::IsValid() const { return utf8::Valid(id_); }

Result<Json> ID::MarshalJSON() const {
  if (!IsValid()) return Unexpected(errors::Errorf("invalid ID {}", id_));
  return Json(id_);
}

Error ID::UnmarshalJSON(const Json& j) {
  std::string s;
  VORERERO_RETURN_IF_ERROR(readText(j, s, "ID"));
  ID id{s};
  if (!id.IsValid()) return errors::Errorf("invalid ID {}", s);
  *this = std::move(id);
  return {};
}

Error readText(const Json& j, std::string& out, std::string_view what) {
  if (!j.is_string()) return errors::Errorf("{} must be a string, not {}", what, j.type_name());
  out = j.get<std::string>();
  return {};
}

// Reports nothing about members missing from obj, so the caller must check for required ones. When
// a reader fails, what earlier readers stored stays.
Error readMembers(const Json& obj, std::span<const Member> members, bool strict, std::string_view what) {
  if (!obj.is_object()) return errors::Errorf("{} must be an object, not {}", what, obj.type_name());
  for (const auto& [name, value] : obj.items()) {
    const Member* found = nullptr;
    for (const Member& m : members) {
      if (m.name == name) {
        found = &m;
        break;
      }
      // Remembers the first match that ignores case but keeps looking, since an exact one further
      // on wins. With members "Action" and "action", the name "action" takes the second and
      // "ACTION" the first.
      if (found == nullptr && condition::EqualFold(m.name, name)) found = &m;
    }
    if (found == nullptr) {
      if (strict) return errors::Errorf("unknown member \"{}\" in {}", name, what);
      continue;
    }
    VORERERO_RETURN_IF_ERROR(found->read(value));
  }
  return {};
}

std::string WriteCompact(const Json& j) {
  // Invalid UTF-8 is replaced, where the default handler would throw. JSON's own punctuation has
  // none of the characters escaped below, so they occur only inside strings, where an escape is
  // valid.
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte character; the loop steps over the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Error validateVersion(std::string_view version) {
  // An empty version passes, so a policy may leave it out.
  if (!version.empty() && version != "2012-10-17") return errors::Errorf("invalid version '{}'", version);
  return {};
}

std::string resourceText(std::string_view bucket, std::string_view object) {
  std::string out(bucket);
  if (!object.empty()) {
    // "b" with "o" or "/o", and "b/" with "o", all give "b/o"; "b/" with "/o" keeps both slashes.
    // An empty object leaves the bucket alone.
    if (!object.starts_with('/') && !bucket.ends_with('/')) out.push_back('/');
    out.append(object);
  }
  return out;
}

}  // namespace vorerero::policy
