// The banner's notice of a newer release, read from a release feed (RSS or
// Atom) whose address is the setting VORERERO_UPDATE_FEED_URL; no setting,
// no request.
#pragma once

#include <optional>
#include <string>

namespace vorerero::startup {

struct feedItem {
  std::string title, link;
};

// The first item of an RSS or Atom feed; nullopt when it has none or does
// not parse.
std::optional<feedItem> firstFeedItem(const std::string& xml);

// Both texts are versions ("v" allowed before, pre-release and build
// suffixes after) and latest is the greater.
bool foundNewVersion(const std::string& latest, const std::string& current);

// The notice lines, or "" when there is no newer release or no feed.
std::string updateNotice(const std::string& feedURL, const std::string& current);

}  // namespace vorerero::startup
