// Options of bucket creation and object removal.
#pragma once

#include <string>

#include "s3client/put_options.h"

namespace s3client {

struct MakeBucketOptions {
  std::string Region;  // empty for the default location
  bool ObjectLocking = false;
};

struct RemoveObjectOptions {
  bool GovernanceBypass = false;
  std::string VersionID;
  bool ReplicationDeleteMarker = false;
  s3client::ReplicationStatus ReplicationStatus;
  Time ReplicationMTime{};
};

struct RemoveObjectsOptions {
  bool GovernanceBypass = false;
};

// One report of a multi-object removal.
struct RemoveObjectError {
  std::string ObjectName;  // empty for a whole batch or reply
  std::string VersionID;
  vorerero::Error Err;
};

}  // namespace s3client
