// The evaluation of the loaded policies against one object: which policies
// concern it by file name, the one request to the extraction server their
// filters need, and the actions of the policies whose conditions hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/edp/document.h"
#include "pkg/edp/tika_client.h"

namespace vorerero::edp {

struct ObjectInfo {
  std::string Bucket, Object;
  int64_t Size = 0;
};

// Text is extracted only up to this size (decimal bytes, inclusive).
inline constexpr int64_t kMaxTextExtractionSize = 128'000'000;

// Applies, in order, each policy of which a condition holds. A condition is
// tried only when its own file filter includes the key, and holds when each
// filter it has holds: the metadata filter on the extracted metadata, the
// content filter on the extracted text. At most one request is made, none
// for an empty object or when no candidate has a metadata or content
// filter. Above kMaxTextExtractionSize content filters are not tested and
// hold, but an expire action that only such a condition brings is
// withheld. Nothing set in the result when no policy concerns the object.
Result<Evaluation> evaluatePolicies(const Context& ctx, const std::vector<Policy>& policies, const ObjectInfo& object,
                                    io::Reader& input, TikaClient& tika);

}  // namespace vorerero::edp
