#include "cmd/bridge/tasks/copy_source.h"

#include <algorithm>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/tasks/services.h"
#include "cmd/httprange.h"

namespace vorerero::bridge::tasks {

const Error errTargetRegionChanged = errors::New("bucket target region changed");

namespace detail {
std::atomic<int64_t> copyPartSizeFloor{104857600};
}  // namespace detail

int64_t partCount(int64_t size, int64_t partSize) {
  if (partSize <= 0 || size <= 0) return 0;
  return size / partSize + (size % partSize != 0 ? 1 : 0);
}

Result<sourceStream> openSource(const Context& ctx, const objectregistry::SegmentInstance& source, int64_t start,
                                int64_t end) {
  std::shared_ptr<const Services> svc = services();
  // Only a whole instance is read without a range: a reader above may read
  // on to the end of what it is given (the encrypting one does, to find its
  // stream's end), and must not meet the next part's bytes there.
  VORERERO_TRY(const int64_t size, source.ActualSize());
  cmd::HTTPRangeSpec range{.Start = start, .End = end - 1};
  const cmd::HTTPRangeSpec* rs = start == 0 && end >= size ? nullptr : &range;
  sourceStream s;
  s.lookup = router::NewSegmentLookupBackend(svc->routing);
  VORERERO_TRY(s.object,
               s.lookup->GetObjectNInfo(
                   ctx, conf::VirtualBucket{}, "", rs, cmd::Header{}, cmd::readLock,
                   cmd::ObjectOptions{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(source)}));
  VORERERO_TRY(std::unique_ptr<hash::Reader> verified, hash::Reader::New(*s.object, end - start, "", "", end - start));
  s.verified = std::move(verified);
  s.upload = std::make_unique<cmd::PutObjReader>(cmd::NewPutObjReader(s.verified, nullptr, ""));
  return s;
}

}  // namespace vorerero::bridge::tasks
