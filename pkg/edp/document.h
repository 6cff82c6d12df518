// The event-driven policy document: conditions on an object's file name, on
// the metadata and on the text a content-extraction server reports for it,
// and the actions taken when a condition holds. Read from JSON once and
// never changed afterwards, so a read Policy may be shared by any thread.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/edp/rfc3339.h"
#include "pkg/edp/system.h"
#include "s3client/pkg/set/string_set.h"

namespace vorerero::edp {

using StringSet = s3client::set::StringSet;
// Label to values, as the extraction server reports them.
using Metadata = std::map<std::string, std::vector<std::string>>;
using Texts = std::vector<std::string>;

// An include or exclude side of a file filter.
class FileExtensionSet {
 public:
  virtual ~FileExtensionSet() = default;
  virtual bool Contains(std::string_view key) const = 0;
  virtual nlohmann::ordered_json MarshalJSON() const = 0;
};

// Keys ending in "." and one of the extensions (byte for byte).
class FileExtensions final : public FileExtensionSet {
 public:
  explicit FileExtensions(StringSet elements) : elements_(std::move(elements)) {}
  bool Contains(std::string_view key) const override;
  nlohmann::ordered_json MarshalJSON() const override;

 private:
  StringSet elements_;
};

// "Any": every key.
class FileExtensionAny final : public FileExtensionSet {
 public:
  bool Contains(std::string_view) const override { return true; }
  nlohmann::ordered_json MarshalJSON() const override { return "Any"; }
};

// "None": no key.
class FileExtensionNone final : public FileExtensionSet {
 public:
  bool Contains(std::string_view) const override { return false; }
  nlohmann::ordered_json MarshalJSON() const override { return "None"; }
};

class FileFilter {
 public:
  // Includes the key when the include side is set and contains it and the
  // exclude side, if set, does not.
  bool FileIncluded(std::string_view key) const;
  nlohmann::ordered_json MarshalJSON() const;
  Error UnmarshalJSON(const nlohmann::json& j);

 private:
  std::shared_ptr<const FileExtensionSet> include_, exclude_;
};

class MetadataFilter {
 public:
  // Every label present with one accepted value; no labels match anything.
  bool Matches(const Metadata& metadata) const;
  bool Empty() const { return elements_.empty(); }
  nlohmann::ordered_json MarshalJSON() const;
  Error UnmarshalJSON(const nlohmann::json& j);

 private:
  std::map<std::string, StringSet> elements_;
};

class ContentFilter {
 public:
  // Some word occurs inside some text (the empty word in any text).
  bool MatchesAny(const Texts& texts) const;
  std::vector<std::string> Values() const { return values_.ToSlice(); }
  bool Empty() const { return values_.IsEmpty(); }
  nlohmann::ordered_json MarshalJSON() const;
  Error UnmarshalJSON(const nlohmann::json& j);

 private:
  StringSet values_;
};

class Condition {
 public:
  // True without a metadata filter.
  bool MatchMetadata(const Metadata& metadata) const;
  // False without a content filter.
  bool MatchContent(const Texts& texts) const;
  // False without a file filter.
  bool FileIncluded(std::string_view key) const;
  bool UsesMetadata() const { return metadata_ && !metadata_->Empty(); }
  bool UsesContent() const { return content_ && !content_->Empty(); }
  bool HasMetadataFilter() const { return metadata_ != nullptr; }
  bool HasContentFilter() const { return content_ != nullptr; }

  void SetMetadataFilter(std::shared_ptr<const MetadataFilter> f) { metadata_ = std::move(f); }
  void SetContentFilter(std::shared_ptr<const ContentFilter> f) { content_ = std::move(f); }
  void SetFileFilter(std::shared_ptr<const FileFilter> f) { fileType_ = std::move(f); }

  nlohmann::ordered_json MarshalJSON() const;
  Error UnmarshalJSON(const nlohmann::json& j);

 private:
  std::shared_ptr<const MetadataFilter> metadata_;
  std::shared_ptr<const ContentFilter> content_;
  std::shared_ptr<const FileFilter> fileType_;
};

class Action {
 public:
  virtual ~Action() = default;
  virtual nlohmann::ordered_json MarshalJSON() const = 0;
  virtual std::string Type() const = 0;
  virtual void apply(Evaluation& e) const = 0;
};

class EncryptionAction final : public Action {
 public:
  nlohmann::ordered_json MarshalJSON() const override { return {{"action", "encrypt"}}; }
  std::string Type() const override { return "encrypt"; }
  void apply(Evaluation& e) const override { e.Encrypt = true; }
};

class ExpirationAction final : public Action {
 public:
  explicit ExpirationAction(ExpirationParams p) : Params(p) {}
  nlohmann::ordered_json MarshalJSON() const override;
  std::string Type() const override { return "expire"; }
  void apply(Evaluation& e) const override { e.ExpirationParams = Params; }

  ExpirationParams Params;
};

struct Policy {
  std::string ID, Name, CreatedBy;
  DocumentTime CreatedAt;
  // nullopt: the document had no condition list. An element is never null.
  std::optional<std::vector<std::shared_ptr<const Condition>>> Conditions;
  std::vector<std::shared_ptr<const Action>> Actions;
  std::optional<DocumentTime> UpdatedAt;

  // Runs every action in order.
  void apply(Evaluation& e) const;
  // Some condition's file filter includes the key.
  bool matchesFileName(std::string_view key) const;
  // Some condition has a metadata (content) filter, even an empty one.
  bool hasMetadataFilters() const;
  bool hasContentFilters() const;

  nlohmann::ordered_json MarshalJSON() const;
  std::string String() const { return MarshalJSON().dump(); }
};

// Reads a document. Every failure (malformed JSON, a value of the wrong
// type, a bad file filter, an "expire" without arguments or with arguments
// out of range, a null condition) is an error; no partial document escapes.
Result<Policy> ParsePolicy(std::string_view json);
Result<Policy> PolicyFromJSON(const nlohmann::json& j);

}  // namespace vorerero::edp
