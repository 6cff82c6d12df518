// Object lock, legal hold and retention: the value types, the option and
// result records of their calls (methods of Client) and the documents the
// calls send and read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "s3client/object_info.h"
#include "s3client/put_options.h"

namespace s3client {

// "DAYS" or "YEARS".
using ValidityUnit = std::string;
inline const ValidityUnit kDays = "DAYS";
inline const ValidityUnit kYears = "YEARS";

// Exact, case-sensitive tests.
bool IsValidLegalHoldStatus(const LegalHoldStatus& s);  // "ON", "OFF"
bool IsValidRetentionMode(const RetentionMode& m);      // "GOVERNANCE", "COMPLIANCE"
bool isValidValidityUnit(const ValidityUnit& u);

struct PutObjectLegalHoldOptions {
  std::string VersionID;  // empty: the current version
  std::optional<LegalHoldStatus> Status;
};
struct GetObjectLegalHoldOptions {
  std::string VersionID;
};
struct PutObjectRetentionOptions {
  bool GovernanceBypass = false;
  std::optional<RetentionMode> Mode;
  std::optional<Time> RetainUntilDate;
  std::string VersionID;
};
struct PutObjectTaggingOptions {
  std::string VersionID;
};
struct GetObjectTaggingOptions {
  std::string VersionID;
};
struct RemoveObjectTaggingOptions {
  std::string VersionID;
};

// A bucket's object-lock configuration as read. Without a rule: no mode,
// validity or unit; a rule with neither Days nor Years gives no validity and
// no unit; a Days of 0 beside a Years reads as the Years.
struct ObjectLockConfig {
  std::string ObjectLockEnabled;
  std::optional<RetentionMode> Mode;
  std::optional<uint64_t> Validity;
  std::optional<ValidityUnit> Unit;
};

struct ObjectRetention {
  RetentionMode Mode;  // as read; empty when the reply has none
  std::optional<Time> RetainUntilDate;
};

// The documents, written without an XML declaration.
struct objectLegalHold {
  std::string XMLNS;
  LegalHoldStatus Status;
  std::string MarshalXML() const;
};
struct objectLockConfig {
  struct defaultRetention {
    RetentionMode Mode;
    std::optional<uint64_t> Days;
    std::optional<uint64_t> Years;
  };
  std::string XMLNS;
  std::string ObjectLockEnabled;
  std::optional<defaultRetention> Rule;
  std::string MarshalXML() const;
};
struct objectRetention {
  std::string XMLNS;
  RetentionMode Mode;
  std::optional<Time> RetainUntilDate;
  // Fails for a date whose year lies outside 0..9999.
  vorerero::Result<std::string> MarshalXML() const;
};

// The builders' plain errors come before any request.
vorerero::Result<objectLegalHold> newObjectLegalHold(const std::optional<LegalHoldStatus>& status);
vorerero::Result<objectLockConfig> newObjectLockConfig(const std::optional<RetentionMode>& mode,
                                                       std::optional<uint64_t> validity,
                                                       const std::optional<ValidityUnit>& unit);
vorerero::Result<objectRetention> newObjectRetention(const std::optional<RetentionMode>& mode,
                                                     const std::optional<Time>& date);

// RFC 3339 with fractional seconds only when not zero ("2030-01-02T03:04:05.5Z");
// an error for a year outside 0..9999.
vorerero::Result<std::string> formatRFC3339Nano(Time t);

}  // namespace s3client
