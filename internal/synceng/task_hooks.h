// The factories through which the sync engine makes the tasks it needs
// without knowing their types: the task catalogue sets them at process
// initialisation, before the engine is built.
//
// Thread safety: the registrations take one package lock for writing; the
// engine's workers read the hooks after initialisation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/task/task.h"

namespace vorerero::synceng {

using CopySegmentInstanceTaskProvider = std::function<std::shared_ptr<task::Task>(
    const std::string& segmentInstanceID, bool deleteSourceOnSuccess, bool abortUploadOnContextCancel)>;
using DeleteSegmentInstanceTaskProvider =
    std::function<std::shared_ptr<task::Task>(const std::string& segmentInstanceID)>;
using DeleteUnusedUpstreamBucketsProvider = std::function<std::shared_ptr<task::Task>(const std::string& bucket)>;

// Each replaces the hook's earlier factory.
void RegisterCopySegmentInstanceTaskProvider(CopySegmentInstanceTaskProvider provider);
void RegisterDeleteSegmentInstanceTaskProvider(DeleteSegmentInstanceTaskProvider provider);
void RegisterDeleteUnusedUpstreamBucketsProvider(DeleteUnusedUpstreamBucketsProvider provider);

// The stored factories; empty until initialisation has set them.
CopySegmentInstanceTaskProvider copySegmentInstanceTaskProvider();
DeleteSegmentInstanceTaskProvider deleteSegmentInstanceTaskProvider();
DeleteUnusedUpstreamBucketsProvider deleteUnusedUpstreamBucketsProvider();

}  // namespace vorerero::synceng
