// The event stream of a select reply: length-prefixed messages, each with a
// CRC-32 (IEEE) of its prelude and of the whole message, carrying records,
// statistics, progress, an end or an error (package-internal).
#pragma once

#include <cstdint>
#include <functional>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace s3client {

// The counters of "Stats" and "Progress" events.
struct StatsMessage {
  int64_t BytesScanned = 0;
  int64_t BytesProcessed = 0;
  int64_t BytesReturned = 0;
  bool operator==(const StatsMessage&) const = default;
};
using ProgressMessage = StatsMessage;

struct selectStreamSink {
  // Each "Records" payload, streamed in pieces.
  vorerero::io::Writer* records = nullptr;
  std::function<void(const StatsMessage&)> onStats;
  std::function<void(const ProgressMessage&)> onProgress;
};

// Largest header block and "Stats"/"Progress" payload read into memory; a
// message announcing more is refused.
inline constexpr uint32_t kMaxSelectHeaders = 128 << 10;
inline constexpr uint32_t kMaxSelectStatsPayload = 1 << 20;

// Decodes messages from body until the "End" event (no error). Every other
// end is an error: an "error" message ("code:\"message\""), a checksum or
// length that does not hold, a failed read or write, and a body that ends
// before "End" (io::ErrUnexpectedEOF). Events of unknown types are checked
// and skipped.
vorerero::Error decodeSelectStream(vorerero::io::Reader& body, const selectStreamSink& sink);

}  // namespace s3client
