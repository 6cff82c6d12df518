// The versioning configuration of a bucket (S3 XML root
// "VersioningConfiguration").
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace s3client {

struct BucketVersioningConfiguration {
  // The root's namespace as read; writing uses none.
  std::string XMLNamespace;
  std::string Status;     // always written, also when empty
  std::string MFADelete;  // "MfaDelete", left out when empty

  bool Enabled() const { return Status == "Enabled"; }
  bool Suspended() const { return Status == "Suspended"; }
  std::string MarshalXML() const;
  static vorerero::Result<BucketVersioningConfiguration> UnmarshalXML(const std::string& body);
};

}  // namespace s3client
