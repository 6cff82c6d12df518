/*
 * Fetches a release feed with libcurl, compares the title of its first item with the running
 * version and formats a notice when the title is the greater. updateNotice drives the path:
 * collect gathers the body, firstFeedItem picks the item and foundNewVersion compares through
 * parseVersion. A failed transfer, a feed without items or a title that is not a version all end
 * in an empty string, so the caller simply has nothing to show.
 */
#include "cmd/startup/update_notice.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <pugixml.hpp>
#include <vector>

#include "cmd/startup/banner.h"

namespace vorerero::startup {

namespace {

struct parsedVersion {
  std::vector<long> parts;
  bool prerelease = false;
};

std::optional<parsedVersion> parseVersion(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  parsedVersion v;
  // Cut before the dash is looked for, so that a dash in build metadata does not count:
  // "1.2.3+a-b" is a plain 1.2.3.
  if (auto plus = s.find('+'); plus != std::string::npos) s = s.substr(0, plus);
  if (auto dash = s.find('-'); dash != std::string::npos) {
    if (dash + 1 >= s.size()) return std::nullopt;
    v.prerelease = true;
    s = s.substr(0, dash);
  }
  size_t i = 0;
  while (true) {
    size_t dot = s.find('.', i);
    std::string part = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    // At most nine digits, so std::stol cannot overflow even a 32-bit long; an empty part, as in
    // "1..2", rejects the whole text.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 9) {
      return std::nullopt;
    }
    v.parts.push_back(std::stol(part));
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return v;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Returning fewer bytes than were offered makes libcurl abort the transfer, so a body over 1 MiB
  // yields no notice rather than a cut feed.
  if (body->size() + size * n > (1u << 20)) return 0;  // a feed is small
  body->append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<feedItem> firstFeedItem(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype)) return std::nullopt;
  if (auto item = doc.child("rss").child("channel").child("item")) {
    return feedItem{item.child_value("title"), item.child_value("link")};
  }
  if (auto entry = doc.child("feed").child("entry")) {
    return feedItem{entry.child_value("title"), entry.child("link").attribute("href").value()};
  }
  return std::nullopt;
}

bool foundNewVersion(const std::string& latest, const std::string& current) {
  auto a = parseVersion(latest), b = parseVersion(current);
  if (!a || !b) return false;
  size_t n = std::max(a->parts.size(), b->parts.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so 1.2 equals 1.2.0; 1.10 beats 1.9 because the parts are
    // compared as numbers.
    long x = i < a->parts.size() ? a->parts[i] : 0;
    long y = i < b->parts.size() ? b->parts[i] : 0;
    if (x != y) return x > y;
  }
  // The same numbers: a release is newer than its pre-release.
  return !a->prerelease && b->prerelease;
}

std::string updateNotice(const std::string& feedURL, const std::string& current) {
  if (feedURL.empty() || current == "DEVELOPMENT.CANDIDATE") return "";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, feedURL.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Makes a status of 400 or above fail the transfer, so an error page is not parsed as a feed.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return "";
  auto item = firstFeedItem(body);
  if (!item || !foundNewVersion(item->title, current)) return "";
  const std::string sep = cyan(separator());
  return fmt::format("{}\n{}\n{}\n", sep, cyan(fmt::format("New version {} available @ {}", item->title, item->link)),
                     sep);
}

}  // namespace vorerero::startup
