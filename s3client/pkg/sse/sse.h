// The default-encryption configuration of a bucket (S3 XML root
// "ServerSideEncryptionConfiguration"). Callers fill the records; nothing
// here checks their values.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace s3client::sse {

// The element name a record was read with; writing always uses the fixed
// name without a namespace.
struct XMLName {
  std::string Space;
  std::string Local;
  friend bool operator==(const XMLName&, const XMLName&) = default;
};

struct ApplySSEByDefault {
  std::string KmsMasterKeyID;  // "KMSMasterKeyID", left out when empty
  std::string SSEAlgorithm;    // always written
  friend bool operator==(const ApplySSEByDefault&, const ApplySSEByDefault&) = default;
};

struct Rule {
  ApplySSEByDefault Apply;  // "ApplyServerSideEncryptionByDefault"
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Configuration {
  struct XMLName XMLName;
  std::vector<Rule> Rules;

  // The document (no XML declaration); no rules give the bare root.
  std::string MarshalXML() const;
  // The first element of body must be the root (any namespace).
  static vorerero::Result<Configuration> UnmarshalXML(const std::string& body);
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

}  // namespace s3client::sse
