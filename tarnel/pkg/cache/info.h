// What the cache cluster reports about the client, its nodes and shards.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace tarnel::cache {

struct ClientInfo {
  std::string Fingerprint;  // SHA-256 of the client certificate; empty without TLS
  // "fingerprint: <hex pairs with colons>".
  std::string String() const;
};

struct NodeInfo {
  std::string Fingerprint;
  uint64_t SpaceTotal = 0;
  uint64_t SpaceAvail = 0;
  uint64_t SpaceFree = 0;
  // "storage space total: 10 GiB, free: ..., available: ...", behind
  // "fingerprint: ..., " when there is one.
  std::string String() const;
};

struct ShardInfo {
  std::string ObjectCoder;  // coder metadata
  int64_t ObjectSize = 0;
  int ShardIndex = 0;
  int64_t ShardSize = 0;
  int ShardBlock = 0;
  // "object size: ..., shard index: ..., shard size: ..., block size: ...".
  std::string String() const;
};

struct ScrubInfo {
  vorerero::UUID Key;
  vorerero::UUID NewKey;
  vorerero::Error Error;
  // "<status>: <key> => <new key>".
  std::string String() const;
};

// Each byte as two lower-case hex digits, joined by ":".
std::string FingerprintString(const std::string& fingerprint);
// A byte count in units of 1024: "9 B", "1.5 KiB", "10 MiB".
std::string SizeString(uint64_t bytes);

}  // namespace tarnel::cache
