// Authentication of a Swift connection: tempauth/swauth v1, Keystone v2
// (password, tenant by name or id) and Keystone v3 (password with the
// user's domain; project scope by id or by name and domain, or trust
// scope). The storage URL comes from the catalogue's object-store endpoint
// of the settings' region (the first when no region is set).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cmd/gateway/swift/connection.h"

namespace vorerero::cmd::swift {

struct AuthResult {
  std::string StorageUrl;
  std::string Token;
  std::optional<std::chrono::system_clock::time_point> Expires;
};

// Wrong credentials give ErrAuthorizationFailed.
Result<AuthResult> authenticate(const Context& ctx, const Settings& s);

// The Keystone request bodies, exposed for tests.
std::string keystoneV2Body(const Settings& s);
std::string keystoneV3Body(const Settings& s);
// "2026-12-17T10:00:00Z", with optional fraction and "+00:00" zone.
Result<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

}  // namespace vorerero::cmd::swift
