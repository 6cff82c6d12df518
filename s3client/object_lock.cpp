// Legal hold, retention and the bucket's object-lock configuration.
#include "s3client/object_lock.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "pkg/base/utc_time.h"
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/subresource_call.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;

// Builds, sends and reads back the XML documents for legal hold, retention and the bucket's
// object-lock configuration. On the way out, a new... function checks the caller's options and
// fills a struct, MarshalXML renders it, and a subresourceCall carries the text to the server. On
// the way in, the reply is parsed under its expected root name and its children are copied into
// the result. The calls check names and options before they send, so bad input costs no request. A
// call for a PUT only points at its body, which must therefore stay alive until the send returns.
void setXMLNS(pugi::xml_node root, const std::string& xmlns) {
  if (!xmlns.empty()) root.append_attribute("xmlns").set_value(xmlns.c_str());
}

// An optional unsigned child; absent when the element is missing.
Result<std::optional<uint64_t>> childUnsigned(const pugi::xml_node& node, const char* name) {
  // A missing element and a bad one are kept apart: no element gives an empty optional, while an
  // element with empty text is an error, since from_chars finds no digits in it.
  pugi::xml_node child = childNode(node, name);
  if (!child) return std::optional<uint64_t>();
  const std::string text = child.text().get();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed. "30d" yields 30 without an error code, and only the end position shows
  // the leftover "d"; 18446744073709551616 consumes all its digits but is reported as out of
  // range. A sign or a leading space fails too.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Unexpected(errors::Errorf("{}: \"{}\" is not an unsigned integer", name, text));
  }
  return std::optional<uint64_t>(v);
}

// The reply of a reading call parsed under its root name.
Error readDocument(http::Response& resp, std::string_view root, pugi::xml_document& doc) {
  VORERERO_TRY(std::string body, readReplyBody(resp));
  return xmlDecodeRoot(body, doc, root);
}

subresourceCall objectDocumentPut(const char* key, const std::string& object, const std::string& versionID,
                                  const std::string& body) {
  // The address of body is stored, not its text. Pass a named string that outlives the send; a
  // temporary would leave the pointer dangling once the statement that builds the call ends.
  return {.method = "PUT",
          .key = key,
          .body = &body,
          .contentMD5 = true,
          .hash = payloadHash::kBody,
          .accepted = {200, 204},
          .object = object,
          .versionID = versionID};
}

subresourceCall objectGet(const char* key, const std::string& object, const std::string& versionID) {
  return {.method = "GET", .key = key, .hash = payloadHash::kEmpty, .object = object, .versionID = versionID};
}

}  // namespace

bool IsValidLegalHoldStatus(const LegalHoldStatus& s) { return s == "ON" || s == "OFF"; }
bool IsValidRetentionMode(const RetentionMode& m) { return m == "GOVERNANCE" || m == "COMPLIANCE"; }
bool isValidValidityUnit(const ValidityUnit& u) { return u == kDays || u == kYears; }

Result<std::string> formatRFC3339Nano(Time t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, which matters before 1970: one hour before the epoch
  // belongs to day -1, 1969-12-31, where truncation would give day 0. The year tested below is
  // therefore the UTC year of t.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  if (static_cast<int>(ymd.year()) < 0 || static_cast<int>(ymd.year()) > 9999) {
    return Unexpected(errors::Errorf("Time.MarshalText: year outside of range [0,9999]"));
  }
  return vorerero::RFC3339UTC(t, /*withFraction=*/true);
}

std::string objectLegalHold::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("LegalHold");
  setXMLNS(root, XMLNS);
  if (!Status.empty()) appendText(root, "Status", Status);
  return xmlEncode(doc);
}

std::string objectLockConfig::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ObjectLockConfiguration");
  setXMLNS(root, XMLNS);
  appendText(root, "ObjectLockEnabled", ObjectLockEnabled);
  // Without a Rule the document carries just the ObjectLockEnabled element. For GOVERNANCE, 30 and
  // kDays it also holds Rule/DefaultRetention with Mode GOVERNANCE and Days 30;
  // newObjectLockConfig sets one of the two counts, so one period is written.
  if (Rule) {
    pugi::xml_node retention = root.append_child("Rule").append_child("DefaultRetention");
    appendText(retention, "Mode", Rule->Mode);
    if (Rule->Days) appendText(retention, "Days", std::to_string(*Rule->Days));
    if (Rule->Years) appendText(retention, "Years", std::to_string(*Rule->Years));
  }
  return xmlEncode(doc);
}

// Returns a Result, unlike the other two MarshalXML methods, because a date whose year has no
// four-digit form cannot be written. Mode and date are independent, and an unset one is left out
// of the document.
Result<std::string> objectRetention::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Retention");
  setXMLNS(root, XMLNS);
  if (!Mode.empty()) appendText(root, "Mode", Mode);
  if (RetainUntilDate) {
    VORERERO_TRY(std::string date, formatRFC3339Nano(*RetainUntilDate));
    appendText(root, "RetainUntilDate", date);
  }
  return xmlEncode(doc);
}

// A status is required here, and the match is exact: "on" is refused just as an unknown word is.
Result<objectLegalHold> newObjectLegalHold(const std::optional<LegalHoldStatus>& status) {
  if (!status) return Unexpected(errors::New("Status not set"));
  if (!IsValidLegalHoldStatus(*status)) {
    return Unexpected(errors::Errorf("invalid legal hold status `{}`", *status));
  }
  return objectLegalHold{.Status = *status};
}

Result<objectLockConfig> newObjectLockConfig(const std::optional<RetentionMode>& mode, std::optional<uint64_t> validity,
                                             const std::optional<ValidityUnit>& unit) {
  objectLockConfig config{.ObjectLockEnabled = "Enabled"};
  // All three values or none: together they make a default rule, none of them gives a
  // configuration that is enabled without a rule, and one or two fall through to the error at the
  // end.
  if (mode && validity && unit) {
    if (!IsValidRetentionMode(*mode)) return Unexpected(errors::Errorf("invalid retention mode `{}`", *mode));
    if (!isValidValidityUnit(*unit)) return Unexpected(errors::Errorf("invalid validity unit `{}`", *unit));
    config.Rule.emplace();
    config.Rule->Mode = *mode;
    // The else branch may assume years, because isValidValidityUnit has already turned away
    // everything but kDays and kYears.
    if (*unit == kDays) {
      config.Rule->Days = *validity;
    } else {
      config.Rule->Years = *validity;
    }
    return config;
  }
  if (!mode && !validity && !unit) return config;
  return Unexpected(errors::New("all of retention mode, validity and validity unit must be passed"));
}

Result<objectRetention> newObjectRetention(const std::optional<RetentionMode>& mode, const std::optional<Time>& date) {
  objectRetention r;
  // A date equal to Time{}, the clock's epoch, counts as not given, so a default-initialised Time
  // never goes out as a retention date in 1970.
  if (date && *date != Time{}) r.RetainUntilDate = *date;
  if (mode) {
    if (!IsValidRetentionMode(*mode)) return Unexpected(errors::Errorf("invalid retention mode `{}`", *mode));
    r.Mode = *mode;
  }
  return r;
}

Error Client::PutObjectLegalHold(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const PutObjectLegalHoldOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  VORERERO_TRY(objectLegalHold hold, newObjectLegalHold(opts.Status));
  const std::string body = hold.MarshalXML();
  return sendSubresourceNoReply(*this, ctx, bucket, objectDocumentPut("legal-hold", object, opts.VersionID, body));
}

Result<LegalHoldStatus> Client::GetObjectLegalHold(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, const GetObjectLegalHoldOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  VORERERO_TRY(http::Response resp,
               sendSubresource(*this, ctx, bucket, objectGet("legal-hold", object, opts.VersionID)));
  replyGuard guard(&resp);
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(readDocument(resp, "LegalHold", doc));
  // The status is returned as the server wrote it, without a check against IsValidLegalHoldStatus.
  return childText(doc.document_element(), "Status");
}

Error Client::SetBucketObjectLockConfig(const Context& ctx, const std::string& bucket,
                                        const std::optional<RetentionMode>& mode, std::optional<uint64_t> validity,
                                        const std::optional<ValidityUnit>& unit) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_TRY(objectLockConfig config, newObjectLockConfig(mode, validity, unit));
  const std::string body = config.MarshalXML();
  subresourceCall call = objectDocumentPut("object-lock", "", "", body);
  // Both slots hold 200, which takes away the 204 that objectDocumentPut accepts for the object
  // calls.
  call.accepted = {200, 200};
  return sendSubresourceNoReply(*this, ctx, bucket, call);
}

Error Client::SetObjectLockConfig(const Context& ctx, const std::string& bucket,
                                  const std::optional<RetentionMode>& mode, std::optional<uint64_t> validity,
                                  const std::optional<ValidityUnit>& unit) {
  return SetBucketObjectLockConfig(ctx, bucket, mode, validity, unit);
}

Result<ObjectLockConfig> Client::GetObjectLockConfig(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_TRY(http::Response resp, sendSubresource(*this, ctx, bucket, objectGet("object-lock", "", "")));
  replyGuard guard(&resp);
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(readDocument(resp, "ObjectLockConfiguration", doc));
  pugi::xml_node root = doc.document_element();
  ObjectLockConfig out{.ObjectLockEnabled = childText(root, "ObjectLockEnabled")};
  pugi::xml_node rule = childNode(root, "Rule");
  // A configuration without a rule is a valid answer, not an error: Mode, Validity and Unit keep
  // their initial state.
  if (!rule) return out;
  pugi::xml_node retention = childNode(rule, "DefaultRetention");
  out.Mode = childText(retention, "Mode");
  // Both counts are parsed before either is chosen, so a malformed Years fails the call even when
  // Days would be used.
  VORERERO_TRY(std::optional<uint64_t> days, childUnsigned(retention, "Days"));
  VORERERO_TRY(std::optional<uint64_t> years, childUnsigned(retention, "Years"));
  // Some stores write both counts, the unused one as 0: a zero Days beside
  // a Years is no period of its own. A rule with neither count has no
  // validity and so no unit either.
  if (days && (*days != 0 || !years)) {
    // Days 30 beside Years 0 ends here as 30 days, and so does a lone Days 0, as zero days. Days 0
    // beside Years 1 goes to the other branch and gives one year. If both are above zero, Days
    // wins.
    out.Validity = days;
    out.Unit = kDays;
  } else if (years) {
    out.Validity = years;
    out.Unit = kYears;
  }
  return out;
}

Result<ObjectLockConfig> Client::GetBucketObjectLockConfig(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(ObjectLockConfig config, GetObjectLockConfig(ctx, bucket));
  // Callers of this variant get the rule alone; the enabled flag is available from
  // GetObjectLockConfig.
  config.ObjectLockEnabled.clear();
  return config;
}

Error Client::PutObjectRetention(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const PutObjectRetentionOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  VORERERO_TRY(objectRetention retention, newObjectRetention(opts.Mode, opts.RetainUntilDate));
  VORERERO_TRY(std::string body, retention.MarshalXML());
  subresourceCall call = objectDocumentPut("retention", object, opts.VersionID, body);
  // Added to this call alone and only on request, since objectDocumentPut is shared with the
  // legal-hold and configuration calls.
  if (opts.GovernanceBypass) http::HeaderSet(call.headers, "X-Amz-Bypass-Governance-Retention", "true");
  return sendSubresourceNoReply(*this, ctx, bucket, call);
}

Result<ObjectRetention> Client::GetObjectRetention(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, const std::string& versionID) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  VORERERO_TRY(http::Response resp, sendSubresource(*this, ctx, bucket, objectGet("retention", object, versionID)));
  replyGuard guard(&resp);
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(readDocument(resp, "Retention", doc));
  pugi::xml_node root = doc.document_element();
  ObjectRetention out{.Mode = childText(root, "Mode")};
  // Testing for the element keeps a missing date apart from an unreadable one: the first leaves
  // RetainUntilDate unset, the second fails the call with the parser's error.
  if (childNode(root, "RetainUntilDate")) {
    VORERERO_TRY(Time date, parseISO8601(childText(root, "RetainUntilDate")));
    out.RetainUntilDate = date;
  }
  return out;
}

}  // namespace s3client
