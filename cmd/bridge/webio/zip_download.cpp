/*
 * Answers a zip download: the JSON selection, the token and the value in the path are checked,
 * then the selected objects are packed into a temporary archive that is sent once finished.
 * serveZip drives this and stops at the first failure with an error reply. A zipRequest goes over
 * the selection twice with the same forEach, once to ask the policy about each object and once to
 * read and add it. Both passes share the token's IAM facts, whose object fields change with each
 * check. zipEntryName decides the name an object gets inside the archive, or refuses it.
 */
#include "cmd/bridge/webio/zip_download.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "cmd/auth/console_tokens.h"
#include "cmd/bridge/webio/link_access.h"
#include "cmd/bridge/webio/zip_file.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/web_api_errors.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/s3api/conventions.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/download_links.h"
#include "cmd/webrpc/params.h"
#include "cmd/webrpc/records.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/iamsys/authorize.h"

namespace vorerero::bridge::webio {

namespace {

using cmd::webrpc::DownloadZipArgs;
using cmd::webrpc::WebObjectVersion;

constexpr int64_t kMaxBody = 10240;
constexpr int64_t kPageSize = 1000;

// The body's first JSON value, read through the limit: a body cut there
// does not decode.
Result<DownloadZipArgs> decodeBody(http::Request& r) {
  std::string text;
  if (r.Body) {
    io::LimitReader limited(*r.Body, kMaxBody);
    VORERERO_TRY(text, io::ReadAll(limited));
  }
  std::istringstream in(text);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
  if (!j.is_object()) return Unexpected(errors::New("zip selection: not a JSON object"));
  return cmd::webrpc::DecodeParams<DownloadZipArgs>(j);
}

// One object of the selection: a key and, for a version download, its
// version.
struct selected {
  std::string key;
  std::string versionID;
};

// What one request works with: the selection, the issuer's facts and the
// bucket's read chain.
class zipRequest {
 public:
  zipRequest(const Context& ctx, const DownloadZipArgs& args, const conf::VirtualBucket& vb,
             cmd::MiddlewareLayer& chain, iam::policy::Args facts)
      : ctx_(ctx), args_(args), vb_(vb), chain_(chain), facts_(std::move(facts)) {}

  // Calls each(object) for every selected object in order, folders walked
  // page by page; the listing's error, or the first of each.
  template <class Each>
  Error forEach(const Each& each) {
    for (const WebObjectVersion& o : args_.Objects) {
      const std::string key = cmd::pathJoin({args_.Prefix, o.Name});
      if (!o.Name.ends_with('/')) {
        VORERERO_RETURN_IF_ERROR(each(selected{key, args_.VersionDownload ? o.VersionID : ""}));
        continue;
      }
      VORERERO_RETURN_IF_ERROR(walk(key, each));
    }
    return {};
  }

  // Whether the issuer may read the object.
  bool allowed(const selected& s) {
    // facts_ is reused from object to object: the name and the conditions are replaced on each
    // call, so nothing of the previous object takes part in this decision.
    facts_.ObjectName = s.key;
    facts_.ConditionValues.clear();
    if (args_.VersionDownload) facts_.ConditionValues["versionid"] = {s.versionID};
    return iamsys::IamAllows(ctx_, facts_);
  }

  // Checks, reads and adds one object.
  Error add(zipFile& zip, const selected& s) {
    // Asked again although the first pass did so, because folders are listed anew here and may now
    // hold objects that pass never saw.
    if (!allowed(s)) return Error(cmd::getAPIError(cmd::ErrAccessDenied));
    VORERERO_TRY(std::string name, zipEntryName(s.key, args_.Prefix, s.versionID));
    // No header of the browser's request takes part in the read.
    auto reader = chain_.GetObjectNInfo(ctx_, vb_, s.key, nullptr, {}, cmd::readLock,
                                        cmd::ObjectOptions{.VersionID = s.versionID});
    if (!reader) {
      return errors::New(cmd::getAPIError(cmd::toAPIErrorCode(Context::Background(), reader.error())).Description);
    }
    const cmd::ObjectInfo& info = (*reader)->ObjInfo;
    // zipFile::Add treats a name ending in "/" as a folder and leaves its data unread, so an
    // object with bytes under such a name is refused instead of losing them.
    if (name.ends_with('/') && info.Size != 0) {
      return errors::Errorf("The object name \"{}\" cannot be stored in a zip archive", s.key);
    }
    return zip.Add(name, info.ModTime, info.Size, **reader);  // the reader closes when it goes
  }

 private:
  template <class Each>
  Error walk(const std::string& prefix, const Each& each) {
    std::string marker, versionMarker;
    for (;;) {
      std::vector<selected> page;
      bool truncated = false;
      if (args_.VersionDownload) {
        VORERERO_TRY(auto p, chain_.ListObjectVersions(ctx_, vb_, prefix, marker, versionMarker, "", kPageSize));
        // A delete marker has no data to archive.
        for (const cmd::ObjectInfo& o : p.Objects) {
          if (!o.IsDeleteMarker) page.push_back({o.Name, o.VersionID});
        }
        // The marker comes from the listing and not from page, which lacks the delete markers: a
        // listing of delete markers alone still moves the walk on.
        if (!p.Objects.empty()) marker = p.Objects.back().Name;
        versionMarker = p.NextVersionIDMarker;
        // An empty listing ends the walk even when it says truncated, since it gives no last name
        // to continue from.
        truncated = p.IsTruncated && !p.Objects.empty();
      } else {
        VORERERO_TRY(auto p, chain_.ListObjects(ctx_, vb_, prefix, marker, "", kPageSize));
        for (const cmd::ObjectInfo& o : p.Objects) page.push_back({o.Name, ""});
        if (!p.Objects.empty()) marker = p.Objects.back().Name;
        truncated = p.IsTruncated && !p.Objects.empty();
      }
      for (const selected& s : page) VORERERO_RETURN_IF_ERROR(each(s));
      if (!truncated) return {};
    }
  }

  // The four references point to what serveZip holds, so a zipRequest must not outlive that call.
  // facts_ is held by value because allowed changes it.
  const Context& ctx_;
  const DownloadZipArgs& args_;
  const conf::VirtualBucket& vb_;
  cmd::MiddlewareLayer& chain_;
  iam::policy::Args facts_;
};

void serveZip(const cmd::vorereroHandlers& h, const zipSettings& settings, http::ResponseWriter& w, http::Request& r) {
  auto args = decodeBody(r);
  if (!args) {
    cmd::writeWebErrorResponse(w, args.error());
    return;
  }
  Context ctx = cmd::newWebContext(r, w, "WebDownloadZip", args->BucketName, "", args->Prefix);
  const std::string sha = cmd::routeVar(r, "sha");
  const std::string token = http::ValuesGet(r.URL.Query(), "token");
  if (Error err = cmd::ValidateTokenURLPathWithRequest(token, r)) {
    writeCode(w, cmd::ErrAccessDenied);
    return;
  }
  // The path's value must be what this bucket, prefix and object list encode to; a body that
  // encodes differently is refused.
  if (cmd::webrpc::getEncodedObjectsString(args->BucketName, args->Prefix, args->Objects) != sha) {
    cmd::writeWebErrorResponse(w, cmd::errAuthenticationFailed);
    return;
  }
  auto facts =
      getIamArgsFromToken(token, args->VersionDownload ? "s3:GetObjectVersion" : "s3:GetObject", args->BucketName);
  if (!facts) {
    cmd::writeWebErrorResponse(w, facts.error());
    return;
  }
  Result<conf::VirtualBucket> vb = h.Bridge().GetBucket(ctx, args->BucketName);
  if (!vb) {
    writeCode(w, cmd::ErrNoSuchBucket);
    return;
  }
  auto chain = cmd::newObjectReadChain(ctx, h.Services(), *vb, true);
  if (!chain) {
    cmd::writeWebErrorResponse(w, chain.error());
    return;
  }
  zipRequest req(ctx, *args, *vb, **chain, std::move(*facts));

  // Every object is checked before anything is read.
  Error listed = req.forEach([&](const selected& s) -> Error {
    return req.allowed(s) ? Error{} : Error(cmd::getAPIError(cmd::ErrAccessDenied));
  });
  if (listed) {
    cmd::writeWebErrorResponse(w, listed);
    return;
  }

  auto zip = zipFile::Create(settings.tempDir, settings.maxBytes);
  if (!zip) {
    logger::LogIf(ctx, zip.error());
    cmd::writeWebErrorResponse(w, zip.error());
    return;
  }
  Error failed = req.forEach([&](const selected& s) { return req.add(**zip, s); });
  // Finish runs only when each object went in; otherwise the first error takes the archive's place
  // and zip's destructor drops the file.
  Result<io::FileRange> archive = failed ? Unexpected(failed) : (*zip)->Finish();
  if (!archive) {
    // Too large is an expected outcome of the selection, not a server fault, and goes to the
    // client without a log line.
    if (archive.error() != errZipTooLarge) logger::LogIf(ctx, archive.error());
    cmd::writeWebErrorResponse(w, archive.error());
    return;
  }
  http::HeaderSet(w.Headers(), "Content-Type", "application/zip");
  http::HeaderSet(w.Headers(), "Content-Length", std::to_string(archive->Length));
  if (Error err = io::WriteFileRange(w, *archive)) logger::LogIf(ctx, err);  // the reply just ends
}

}  // namespace

// Works on the key's elements and joins the kept ones again. With key docs/./b//c.tar.gz, prefix
// docs/ and version v1, the rest is ./b//c.tar.gz, the kept parts are b and c.tar.gz, the last dot
// of c.tar.gz is at index 5, and the result is b/c.tar(v1).gz.
Result<std::string> zipEntryName(std::string_view key, std::string_view prefix, std::string_view versionID) {
  std::string_view rest = key.starts_with(prefix) ? key.substr(prefix.size()) : key;
  // Noted before the split, which drops the empty last element that a trailing slash leaves.
  const bool folder = rest.ends_with('/');
  std::vector<std::string> parts;
  // start may equal the size, so an empty rest or a trailing slash gives one last empty part,
  // which is skipped; the next start is past the end and stops the loop.
  for (size_t start = 0; start <= rest.size();) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view part = rest.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // A ".." in either separator's reading climbs out of the directory.
    for (size_t b = 0; b <= part.size();) {
      // The split at backslashes serves this check only: a\b is stored as one part with its
      // backslash, while a\..\b is refused.
      size_t bs = part.find('\\', b);
      if (bs == std::string_view::npos) bs = part.size();
      if (part.substr(b, bs - b) == "..") {
        return Unexpected(errors::Errorf("The object name \"{}\" cannot be stored in a zip archive", key));
      }
      b = bs + 1;
    }
    parts.emplace_back(part);
  }
  if (parts.empty()) return Unexpected(errors::Errorf("The object name \"{}\" cannot be stored in a zip archive", key));
  if (!versionID.empty()) {
    std::string& last = parts.back();
    const std::string mark = fmt::format("({})", versionID);
    // A leading dot counts too: .profile with version v1 becomes (v1).profile.
    size_t dot = last.rfind('.');
    if (dot == std::string::npos) {
      last += mark;
    } else {
      last.insert(dot, mark);
    }
  }
  std::string name = fmt::format("{}", fmt::join(parts, "/"));
  if (folder) name += '/';
  return name;
}

http::Handler NewDownloadZipHandler(std::shared_ptr<const cmd::vorereroHandlers> h, zipSettings settings) {
  return [h = std::move(h), settings = std::move(settings)](http::ResponseWriter& w, http::Request& r) {
    serveZip(*h, settings, w, r);
  };
}

}  // namespace vorerero::bridge::webio
