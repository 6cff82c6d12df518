/*
 * Turns the cache's info records into one-line text. Fingerprints and byte counts go through two
 * stateless helpers, so they read alike in client, node and shard lines; a scrub line joins its
 * status and two keys directly.
 */
#include "tarnel/pkg/cache/info.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "tarnel/pkg/cache/errors.h"

namespace tarnel::cache {

std::string FingerprintString(const std::string& fingerprint) {
  std::string out;
  for (unsigned char c : fingerprint) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

std::string SizeString(uint64_t bytes) {
  // Without this exit the one-decimal branch below would print 9 as "9.0 B".
  if (bytes < 10) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 7> units{"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t e = 0;
  long double unit = 1;
  // A value just under the next unit stays in the smaller one: 1048575 gives "1024 KiB".
  while (e + 1 < units.size() && static_cast<long double>(bytes) >= unit * 1024) {
    unit *= 1024;
    ++e;
  }
  // Rounds half up to one decimal before the width is chosen, so 10189 bytes (9.9502 KiB) become
  // 10 and print as "10 KiB", not "10.0 KiB".
  const long double rounded = std::floor(static_cast<long double>(bytes) / unit * 10 + 0.5L) / 10;
  if (rounded < 10) return fmt::format("{:.1f} {}", static_cast<double>(rounded), units[e]);
  return fmt::format("{:.0f} {}", static_cast<double>(rounded), units[e]);
}

std::string ClientInfo::String() const { return "fingerprint: " + FingerprintString(Fingerprint); }

std::string NodeInfo::String() const {
  std::string space = fmt::format("storage space total: {}, free: {}, available: {}", SizeString(SpaceTotal),
                                  SizeString(SpaceFree), SizeString(SpaceAvail));
  if (Fingerprint.empty()) return space;
  return fmt::format("fingerprint: {}, {}", FingerprintString(Fingerprint), space);
}

std::string ShardInfo::String() const {
  return fmt::format("object size: {}, shard index: {}, shard size: {}, block size: {}",
                     SizeString(static_cast<uint64_t>(ObjectSize)), ShardIndex,
                     SizeString(static_cast<uint64_t>(ShardSize)), SizeString(static_cast<uint64_t>(ShardBlock)));
}

std::string ScrubInfo::String() const {
  return fmt::format("{}: {} => {}", Status(Error), Key.String(), NewKey.String());
}

}  // namespace tarnel::cache
