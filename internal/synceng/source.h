// What the sync worker needs of the layers above its own: the bucket's
// versions as the object registry holds them, request information for the
// log lines of each step, error logging, and the console's websocket. The
// process's own come from the bridge's tasks (cmd/bridge/tasks/sync_services.h);
// tests give small fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/synceng/job.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::synceng {

// One stored copy of a segment.
struct SourceInstance {
  std::string ID;
  std::string RegionID;      // UUID text
  bool CacheRegion = false;  // in the restricted region "#RC" or "#WBC"
  int64_t ActualSize = 0;    // the bytes it stores
  bool Tombstone = false;    // marked for deletion by a deletion that has not finished
};

struct SourceSegment {
  std::vector<SourceInstance> Instances;  // in the registry's order
};

// One object version; Segments are filled by a refresh only.
struct SourceVersion {
  std::string Key;
  std::string VersionID;  // empty for the version of an unversioned write
  std::vector<SourceSegment> Segments;
};

// "object not found": the version is gone (a refresh may wrap it).
extern const Error ErrObjectNotFound;

struct Services {
  // The versions after (keyMarker, versionMarker) in the registry's listing
  // order, at most maxKeys.
  std::function<Result<std::vector<SourceVersion>>(const Context&, const std::string& bucket,
                                                   const std::string& keyMarker, const std::string& versionMarker,
                                                   int64_t maxKeys)>
      ListVersions;
  // The version as the registry holds it now ("null" for the null version);
  // ErrObjectNotFound in the chain when it is gone.
  std::function<Result<SourceVersion>(const Context&, const std::string& bucket, const std::string& key,
                                      const std::string& versionID)>
      ObjectInfo;
  // A child of parent whose log lines name the step (api), bucket and object.
  std::function<Context(const Context& parent, const std::string& api, const std::string& bucket,
                        const std::string& object)>
      StepContext =
          [](const Context& parent, const std::string&, const std::string&, const std::string&) { return parent; };
  // Logs err with the request information of ctx.
  std::function<void(const Context&, const Error&)> LogIf = [](const Context&, const Error&) {};
  // Tells connected consoles that job changed, when the hub runs; gives up
  // when ctx ends.
  std::function<void(const Context&, const Job&)> Broadcast = [](const Context&, const Job&) {};
};

}  // namespace vorerero::synceng
