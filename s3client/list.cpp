// Bucket listings and object listings (version 1, version 2, versions), as
// pages and as streams.
#include "s3client/client.h"
#include "s3client/list_decoding.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Chan;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

// Builds the query parts that the three listing forms share. Prefix and delimiter are sent even
// when empty, while a maxKeys of zero or less leaves max-keys out and the page size to the server.
// The encoding-type asks for URL-encoded names, which decodeNames undoes.
http::Values pageQuery(const std::string& prefix, const std::string& delimiter, int64_t maxKeys) {
  http::Values q;
  q["prefix"] = {prefix};
  q["delimiter"] = {delimiter};
  if (maxKeys > 0) q["max-keys"] = {std::to_string(maxKeys)};
  q["encoding-type"] = {"url"};
  return q;
}

// Runs before anything is sent. The bucket is checked first, so its error wins when both names are
// bad.
Error checkListing(const std::string& bucket, const std::string& prefix) {
  VORERERO_RETURN_IF_ERROR(s3utils::checkBucketNameCommon(bucket, false));
  return s3utils::CheckValidObjectNamePrefix(prefix);
}

// Decodes every key and common prefix of a page.
template <class Entries>
Error decodeNames(Entries& entries, std::vector<CommonPrefix>& prefixes, const std::string& encoding) {
  // Names are replaced in place, and the first failure leaves the earlier ones already decoded, so
  // callers give up the whole page on an error. The encoding is the one the reply states, not the
  // one requested.
  for (auto& e : entries) {
    VORERERO_TRY(e.Key, decodeS3Name(e.Key, encoding));
  }
  for (auto& p : prefixes) {
    VORERERO_TRY(p.Prefix, decodeS3Name(p.Prefix, encoding));
  }
  return {};
}

// Appends in document order; a single entry that cannot be decoded fails the page.
Error decodeObjects(const pugi::xml_node& root, std::vector<ObjectInfo>& out) {
  for (const pugi::xml_node& c : childNodes(root, "Contents")) {
    VORERERO_TRY(ObjectInfo info, decodeListedObject(c));
    out.push_back(std::move(info));
  }
  return {};
}

// Errors travel in the same stream as objects, so a consumer must look at Err before it uses the
// other fields.
ObjectInfo errorItem(Error err) {
  ObjectInfo i;
  i.Err = std::move(err);
  return i;
}

// A common prefix such as photos/ becomes an item with nothing but its Key set.
ObjectInfo prefixItem(const std::string& prefix) {
  ObjectInfo i;
  i.Key = prefix;
  return i;
}

// Streams the entries and then the common prefixes of one page; false
// when the consumer went away (its context ended).
bool deliver(Chan<ObjectInfo>& out, const Context& ctx, std::vector<ObjectInfo> items,
             const std::vector<CommonPrefix>& prefixes) {
  // An error from Send is the signal to stop. Since the two groups are not merged, the keys of a
  // page are not in one sorted run: b.txt arrives before a/.
  for (auto& item : items) {
    if (out.Send(std::move(item), ctx)) return false;
  }
  for (const auto& p : prefixes) {
    if (out.Send(prefixItem(p.Prefix), ctx)) return false;
  }
  return true;
}

// Reads the page reply, or the error reply as an ErrorResponse.
Result<pugi::xml_document> readPage(Result<http::Response> sent, const std::string& bucket) {
  // Takes the result of executeMethod directly, so a request that got no reply passes its error on
  // unchanged.
  if (!sent) return Unexpected(sent.error());
  http::Response resp = std::move(*sent);
  // The guard keeps a pointer to the local resp, so it must come after the move and before the
  // first return that leaves a reply behind.
  replyGuard guard(&resp);
  // Any status but 200 counts as a failure here, other 2xx codes included.
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, ""));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecoder(*resp.Body, doc));
  return doc;
}

}  // namespace

// Sends one request through this client's own endpoint. There is no bucket to name, so error
// replies are built with an empty one. A creation date that cannot be parsed fails the whole list.
Result<std::vector<BucketInfo>> Client::listBucketsByEndpoint(const Context& ctx) {
  requestMetadata m;
  // The request has no body, so the payload hash is the one for empty content.
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(pugi::xml_document doc, readPage(executeMethod(ctx, "GET", m), ""));
  std::vector<BucketInfo> out;
  for (const pugi::xml_node& b : childNodes(childNode(doc.document_element(), "Buckets"), "Bucket")) {
    BucketInfo info{.Name = childText(b, "Name"), .Location = childText(b, "Location")};
    VORERERO_TRY(info.CreationDate, childTime(b, "CreationDate"));
    out.push_back(std::move(info));
  }
  return out;
}

// Lists the buckets of the current endpoint and, on DigitalOcean, those of the further regions as
// well, appended in region order. The result is all or nothing: a failure in one region discards
// what the others gave. Every return after the first request goes through restore, so that the
// client ends up on the host it started with.
Result<std::vector<BucketInfo>> Client::ListBuckets(const Context& ctx) {
  // Must be read before the first request, since it is both the value to restore and the base for
  // the region hosts.
  const http::URL before = EndpointURL();
  auto restore = [&] {
    if (EndpointURL().Host != before.Host) restoreEndpoint(before);
  };
  auto first = listBucketsByEndpoint(ctx);
  // A failure of the first request is not returned yet; all just starts out empty and the
  // remaining steps still run.
  std::vector<BucketInfo> all = first ? *first : std::vector<BucketInfo>{};
  if (auto [isDO, region] = s3utils::IsDigitalOceanEndpoint(before); isDO) {
    auto regions = getDigitalOceanRetryRegions(region);
    if (!regions) {
      restore();
      return Unexpected(regions.error());
    }
    for (const auto& r : *regions) {
      // Each region is listed through a copy with an endpoint of its own,
      // so that other calls on the shared endpoint never see the move.
      http::URL moved = before;
      // Only the host changes from region to region; the rest of the endpoint URL is kept.
      moved.Host = s3utils::ReplaceDigitalOceanRegion(before.Host, r);
      auto more = withEndpoint(moved).listBucketsByEndpoint(ctx);
      if (!more) {
        restore();
        return Unexpected(more.error());
      }
      all.insert(all.end(), more->begin(), more->end());
    }
  }
  if (s3utils::IsAlibabaEndpoint(before)) {
    // Remembers each bucket's location from the listing in the shared cache, which ListObjects
    // also consults.
    for (const auto& b : all) bucketLocCache_->Set(b.Name, b.Location);
  }
  restore();
  // Reported only now, after the endpoint is back in place. The buckets found in other regions are
  // dropped in this case.
  if (!first) return Unexpected(first.error());
  return all;
}

// Fetches one version 1 page that starts after marker; an empty marker starts at the beginning.
// Names are checked, the request is sent, and the XML is turned into a page whose keys, prefixes
// and NextMarker are decoded.
Result<ListBucketResult> Client::listObjectsQuery(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& marker,
                                                  const std::string& delimiter, int64_t maxKeys) {
  VORERERO_RETURN_IF_ERROR(checkListing(bucket, prefix));
  requestMetadata m;
  m.BucketName = bucket;
  m.QueryValues = pageQuery(prefix, delimiter, maxKeys);
  if (!marker.empty()) m.QueryValues["marker"] = {marker};
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(pugi::xml_document doc, readPage(executeMethod(ctx, "GET", m), bucket));
  pugi::xml_node root = doc.document_element();
  ListBucketResult page{.CommonPrefixes = decodeCommonPrefixes(root),
                        .Delimiter = childText(root, "Delimiter"),
                        .EncodingType = childText(root, "EncodingType"),
                        .IsTruncated = childBool(root, "IsTruncated"),
                        .Marker = childText(root, "Marker"),
                        .Name = childText(root, "Name"),
                        .NextMarker = childText(root, "NextMarker"),
                        .Prefix = childText(root, "Prefix")};
  VORERERO_TRY(page.MaxKeys, childInt(root, "MaxKeys"));
  VORERERO_RETURN_IF_ERROR(decodeObjects(root, page.Contents));
  VORERERO_RETURN_IF_ERROR(decodeNames(page.Contents, page.CommonPrefixes, page.EncodingType));
  // Has to be decoded like the keys, because ListObjects sends it back as the next marker in plain
  // form. An empty one is left alone, and the caller then goes on from the last key.
  if (!page.NextMarker.empty()) {
    VORERERO_TRY(page.NextMarker, decodeS3Name(page.NextMarker, page.EncodingType));
  }
  return page;
}

// Fetches one version 2 page. Position comes from continuationToken, which is passed back exactly
// as the server gave it, and is not run through decodeS3Name as the version 1 marker is. Optional
// parameters are left out of the query when empty or false.
Result<ListBucketV2Result> Client::listObjectsV2Query(const Context& ctx, const std::string& bucket,
                                                      const std::string& prefix, const std::string& continuationToken,
                                                      bool fetchOwner, bool metadata, const std::string& delimiter,
                                                      int64_t maxKeys, const std::string& startAfter) {
  VORERERO_RETURN_IF_ERROR(checkListing(bucket, prefix));
  requestMetadata m;
  m.BucketName = bucket;
  m.QueryValues = pageQuery(prefix, delimiter, maxKeys);
  // Selects the version 2 listing; without it the same request would be a version 1 listing.
  m.QueryValues["list-type"] = {"2"};
  if (!continuationToken.empty()) m.QueryValues["continuation-token"] = {continuationToken};
  if (!startAfter.empty()) m.QueryValues["start-after"] = {startAfter};
  if (fetchOwner) m.QueryValues["fetch-owner"] = {"true"};
  if (metadata) m.QueryValues["metadata"] = {"true"};
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(pugi::xml_document doc, readPage(executeMethod(ctx, "GET", m), bucket));
  pugi::xml_node root = doc.document_element();
  ListBucketV2Result page{.CommonPrefixes = decodeCommonPrefixes(root),
                          .Delimiter = childText(root, "Delimiter"),
                          .EncodingType = childText(root, "EncodingType"),
                          .IsTruncated = childBool(root, "IsTruncated"),
                          .Name = childText(root, "Name"),
                          .NextContinuationToken = childText(root, "NextContinuationToken"),
                          .ContinuationToken = childText(root, "ContinuationToken"),
                          .Prefix = childText(root, "Prefix"),
                          .FetchOwner = childText(root, "FetchOwner"),
                          .StartAfter = childText(root, "StartAfter")};
  VORERERO_TRY(page.MaxKeys, childInt(root, "MaxKeys"));
  VORERERO_RETURN_IF_ERROR(decodeObjects(root, page.Contents));
  // A truncated page without a token offers no way to ask for the rest. Failing here keeps a
  // caller from taking a partial listing for a complete one.
  if (page.IsTruncated && page.NextContinuationToken.empty()) return Unexpected(errNoWayForward("continuation token"));
  VORERERO_RETURN_IF_ERROR(decodeNames(page.Contents, page.CommonPrefixes, page.EncodingType));
  return page;
}

// Fetches one page of object versions. Position is a pair, key and version ID, because the
// versions of one key may be spread over two pages. Unlike the other two queries it walks the
// root's children itself, so versions and delete markers stay in the order the server sent them.
Result<ListVersionsResult> Client::listObjectVersionsQuery(const Context& ctx, const std::string& bucket,
                                                           const std::string& prefix, const std::string& keyMarker,
                                                           const std::string& versionIDMarker,
                                                           const std::string& delimiter, int64_t maxKeys) {
  VORERERO_RETURN_IF_ERROR(checkListing(bucket, prefix));
  requestMetadata m;
  m.BucketName = bucket;
  m.QueryValues = pageQuery(prefix, delimiter, maxKeys);
  // The key alone selects the versions listing; it has no value.
  m.QueryValues["versions"] = {""};
  if (!keyMarker.empty()) m.QueryValues["key-marker"] = {keyMarker};
  if (!versionIDMarker.empty()) m.QueryValues["version-id-marker"] = {versionIDMarker};
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(pugi::xml_document doc, readPage(executeMethod(ctx, "GET", m), bucket));
  ListVersionsResult page;
  for (pugi::xml_node el : doc.document_element().children()) {
    // Skips comments and whitespace text between the elements, which would otherwise end up in the
    // unknown-name branch.
    if (el.type() != pugi::node_element) continue;
    std::string_view name = localName(el.name());
    std::string text = el.text().get();
    if (name == "Name") {
      page.Name = text;
    } else if (name == "Prefix") {
      page.Prefix = text;
    } else if (name == "Delimiter") {
      page.Delimiter = text;
    } else if (name == "EncodingType") {
      page.EncodingType = text;
    } else if (name == "KeyMarker") {
      page.KeyMarker = text;
    } else if (name == "NextKeyMarker") {
      page.NextKeyMarker = text;
    } else if (name == "VersionIdMarker") {
      page.VersionIDMarker = text;
    } else if (name == "NextVersionIdMarker") {
      page.NextVersionIDMarker = text;
    } else if (name == "IsTruncated") {
      page.IsTruncated = text == "true";
    } else if (name == "MaxKeys") {
      // Read again through the root, so that a malformed number is reported as an error.
      VORERERO_TRY(page.MaxKeys, childInt(doc.document_element(), "MaxKeys"));
    } else if (name == "CommonPrefixes") {
      page.CommonPrefixes.push_back({childText(el, "Prefix")});
    } else if (name == "Version" || name == "DeleteMarker") {
      // Both element kinds share one struct, and isDeleteMarker is what tells them apart later.
      Version v{.ETag = childText(el, "ETag"),
                .IsLatest = childBool(el, "IsLatest"),
                .Key = childText(el, "Key"),
                .Owner = decodeOwner(el),
                .StorageClass = childText(el, "StorageClass"),
                .VersionID = childText(el, "VersionId"),
                .isDeleteMarker = name == "DeleteMarker"};
      VORERERO_TRY(v.LastModified, childTime(el, "LastModified"));
      VORERERO_TRY(v.Size, childInt(el, "Size"));
      page.Versions.push_back(std::move(v));
    } else {
      // An element not listed above fails the page, so a new field in the reply needs a branch of
      // its own here.
      return Unexpected(errors::Errorf("unrecognized option:{}", name));
    }
  }
  // Waits until the loop is done, because EncodingType may stand after the entries it applies to.
  VORERERO_RETURN_IF_ERROR(decodeNames(page.Versions, page.CommonPrefixes, page.EncodingType));
  if (!page.NextKeyMarker.empty()) {
    VORERERO_TRY(page.NextKeyMarker, decodeS3Name(page.NextKeyMarker, page.EncodingType));
  }
  return page;
}

// Returns a single page. To go on, the caller passes NextMarker as the next marker, or the last
// key when NextMarker is empty, as ListObjects does.
Result<ListBucketResult> Client::ListPaginatedObjectsV1(const Context& ctx, const std::string& bucket,
                                                        const std::string& prefix, const std::string& marker,
                                                        const std::string& delimiter, int64_t maxKeys) {
  return listObjectsQuery(ctx, bucket, prefix, marker, delimiter, maxKeys);
}

// Returns a single page; while IsTruncated is set, NextContinuationToken is the token for the next
// call.
Result<ListBucketV2Result> Client::ListPaginatedObjectsV2(const Context& ctx, const std::string& bucket,
                                                          const std::string& prefix,
                                                          const std::string& continuationToken, bool fetchOwner,
                                                          bool withMetadata, const std::string& delimiter,
                                                          int64_t maxKeys, const std::string& startAfter) {
  return listObjectsV2Query(ctx, bucket, prefix, continuationToken, fetchOwner, withMetadata, delimiter, maxKeys,
                            startAfter);
}

// Streams a whole listing, page after page, through a queue. Bad arguments and failed pages do not
// surface as a return value but as a last item with Err set. The work ends when a page is not
// truncated, when an error is sent, or when ctx ends.
Queue<ObjectInfo> Client::ListObjects(const Context& ctx, const std::string& bucket, const ListObjectsOptions& opts) {
  if (Error err = checkListing(bucket, opts.Prefix)) {
    // Even a rejected call returns a usable queue: it holds the one error and is already closed,
    // so the consumer's loop reads it and ends.
    auto q = std::make_shared<Chan<ObjectInfo>>(1);
    (void)q->TrySend(errorItem(err));  // the new queue has room
    q->Close();
    return q;
  }
  enum class form { v1, v2, versions };
  form f = form::v2;
  if (opts.WithVersions) {
    // Versions win over UseV1 and over the cached location, since only this form reports them.
    f = form::versions;
  } else if (opts.UseV1 || bucketLocCache_->Get(bucket).first == "snowball") {
    f = form::v1;
  }
  // With the slash, keys below a/ are folded into the one prefix a/; without a delimiter every key
  // is listed by itself.
  const std::string delimiter = opts.Recursive ? "" : "/";
  Client c = taskCopy();
  // Everything is captured by copy, so the stream does not depend on the caller's bucket or
  // options staying alive.
  return startListing<ObjectInfo>([c, ctx, bucket, opts, f, delimiter](Chan<ObjectInfo>& out) mutable {
    // The listing's last item; a gone consumer needs no error.
    auto fail = [&](const Error& err) { (void)out.Send(errorItem(err), ctx); };
    // In version 2 marker holds the continuation token, in the other forms a key. versionMarker is
    // used by the versions form alone.
    std::string marker, versionMarker;
    while (true) {
      std::vector<ObjectInfo> items;
      std::vector<CommonPrefix> prefixes;
      bool truncated = false;
      // Tells whether this page gave a new position. It matters only for a truncated page, as the
      // last one need not name a next position.
      bool moved = true;
      if (f == form::v1) {
        auto page = c.listObjectsQuery(ctx, bucket, opts.Prefix, marker, delimiter, opts.MaxKeys);
        if (!page) return fail(page.error());
        const std::string before = marker;
        // Leaves the last key as the fallback position: after a and b with no NextMarker, the next
        // request starts after b. This has to happen before Contents is moved out.
        for (auto& o : page->Contents) marker = o.Key;
        if (!page->NextMarker.empty()) marker = page->NextMarker;
        items = std::move(page->Contents);
        prefixes = std::move(page->CommonPrefixes);
        truncated = page->IsTruncated;
        moved = marker != before;
      } else if (f == form::v2) {
        // Owners are always requested, and start-after stays empty because the token alone carries
        // the position.
        auto page = c.listObjectsV2Query(ctx, bucket, opts.Prefix, marker, true, opts.WithMetadata, delimiter,
                                         opts.MaxKeys, "");
        if (!page) return fail(page.error());
        for (auto& o : page->Contents) o.ETag = trimEtag(o.ETag);
        const std::string before = marker;
        if (!page->NextContinuationToken.empty()) marker = page->NextContinuationToken;
        items = std::move(page->Contents);
        prefixes = std::move(page->CommonPrefixes);
        truncated = page->IsTruncated;
        moved = marker != before;  // the same token again would repeat the page for ever
      } else {
        auto page = c.listObjectVersionsQuery(ctx, bucket, opts.Prefix, marker, versionMarker, delimiter, opts.MaxKeys);
        if (!page) return fail(page.error());
        // Copies each version into an ObjectInfo, so that consumers see one item type whichever
        // form was used; IsDeleteMarker and VersionID keep the difference visible.
        for (auto& v : page->Versions) {
          ObjectInfo o;
          o.ETag = trimEtag(v.ETag);
          o.Key = v.Key;
          o.LastModified = v.LastModified;
          o.Size = v.Size;
          o.Owner = v.Owner;
          o.StorageClass = v.StorageClass;
          o.IsLatest = v.IsLatest;
          o.VersionID = v.VersionID;
          o.IsDeleteMarker = v.isDeleteMarker;
          items.push_back(std::move(o));
        }
        // Compares the pair, because a page may end within one key's versions: the key marker then
        // stays the same and only the version marker moves on.
        const auto before = std::pair{marker, versionMarker};
        if (!page->NextKeyMarker.empty()) marker = page->NextKeyMarker;
        if (!page->NextVersionIDMarker.empty()) versionMarker = page->NextVersionIDMarker;
        prefixes = std::move(page->CommonPrefixes);
        truncated = page->IsTruncated;
        moved = std::pair{marker, versionMarker} != before;
      }
      // The page goes out before the position is judged, so the consumer gets its items even when
      // the listing then fails.
      if (!deliver(out, ctx, std::move(items), prefixes)) return;
      if (!truncated) return;
      // A truncated page that left the position unchanged would be fetched again without end, so
      // the listing stops with an error.
      if (!moved) return fail(errNoWayForward("next marker"));
    }
  });
}

}  // namespace s3client
