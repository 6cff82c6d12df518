// Listings of open multipart uploads and of the parts of one upload.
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

// Passes a failed send through, turns a status other than 200 into an error response and parses
// the body otherwise. The returned document owns the tree, so nodes taken from it are valid only
// while the caller keeps it.
Result<pugi::xml_document> readReply(Result<http::Response> sent, const std::string& bucket,
                                     const std::string& object) {
  if (!sent) return Unexpected(sent.error());
  http::Response resp = std::move(*sent);
  // Takes the address of resp, so it has to be declared after it: locals are destroyed in reverse
  // order, and the guard goes while the response still exists.
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecoder(*resp.Body, doc));
  return doc;
}

Initiator decodeInitiator(const pugi::xml_node& node) {
  pugi::xml_node i = childNode(node, "Initiator");
  return Initiator{.ID = childText(i, "ID"), .DisplayName = childText(i, "DisplayName")};
}

// The queue carries items only, so a failure travels as an item too. Readers must test Err before
// they use the other fields.
ObjectMultipartInfo uploadError(Error err) {
  ObjectMultipartInfo i;
  i.Err = std::move(err);
  return i;
}

}  // namespace

// Fetches and decodes one page. Empty markers are left out of the query, which is how the first
// page is asked for, and a maxUploads of 0 or less is left out as well. Names are not checked
// here: both public listings do that before they call it.
Result<ListMultipartUploadsResult> Client::listMultipartUploadsQuery(const Context& ctx, const std::string& bucket,
                                                                     const std::string& keyMarker,
                                                                     const std::string& uploadIDMarker,
                                                                     const std::string& prefix,
                                                                     const std::string& delimiter, int64_t maxUploads) {
  requestMetadata m;
  m.BucketName = bucket;
  m.QueryValues["uploads"] = {""};
  if (!keyMarker.empty()) m.QueryValues["key-marker"] = {keyMarker};
  if (!uploadIDMarker.empty()) m.QueryValues["upload-id-marker"] = {uploadIDMarker};
  m.QueryValues["prefix"] = {prefix};
  m.QueryValues["delimiter"] = {delimiter};
  // XML 1.0 cannot carry some control characters that an object key may hold, so the names are
  // requested in URL encoding.
  m.QueryValues["encoding-type"] = {"url"};
  if (maxUploads > 0) m.QueryValues["max-uploads"] = {std::to_string(maxUploads)};
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(pugi::xml_document doc, readReply(executeMethod(ctx, "GET", m), bucket, ""));
  pugi::xml_node root = doc.document_element();
  ListMultipartUploadsResult page{.Bucket = childText(root, "Bucket"),
                                  .KeyMarker = childText(root, "KeyMarker"),
                                  .UploadIDMarker = childText(root, "UploadIdMarker"),
                                  .NextKeyMarker = childText(root, "NextKeyMarker"),
                                  .NextUploadIDMarker = childText(root, "NextUploadIdMarker"),
                                  .EncodingType = childText(root, "EncodingType"),
                                  .IsTruncated = childBool(root, "IsTruncated"),
                                  .Prefix = childText(root, "Prefix"),
                                  .Delimiter = childText(root, "Delimiter"),
                                  .CommonPrefixes = decodeCommonPrefixes(root)};
  VORERERO_TRY(page.MaxUploads, childInt(root, "MaxUploads"));
  for (const pugi::xml_node& u : childNodes(root, "Upload")) {
    ObjectMultipartInfo info{.Initiator = decodeInitiator(u),
                             .Owner = decodeOwner(u),
                             .StorageClass = childText(u, "StorageClass"),
                             .Key = childText(u, "Key"),
                             .UploadID = childText(u, "UploadId")};
    VORERERO_TRY(info.Initiated, childTime(u, "Initiated"));
    VORERERO_TRY(info.Size, childInt(u, "Size"));
    page.Uploads.push_back(std::move(info));
  }
  // Names are decoded by what the reply says it used, not by what was requested, so this waits
  // until the page is filled. With "url" a key sent as a%2Fb becomes a/b; with another value it
  // stays a%2Fb.
  const std::string& enc = page.EncodingType;
  // The next markers come back as query values of the following request, so they are needed in
  // plain form.
  VORERERO_TRY(page.NextKeyMarker, decodeS3Name(page.NextKeyMarker, enc));
  VORERERO_TRY(page.NextUploadIDMarker, decodeS3Name(page.NextUploadIDMarker, enc));
  for (auto& u : page.Uploads) {
    VORERERO_TRY(u.Key, decodeS3Name(u.Key, enc));
  }
  for (auto& p : page.CommonPrefixes) {
    VORERERO_TRY(p.Prefix, decodeS3Name(p.Prefix, enc));
  }
  return page;
}

// Checks the names before a request is sent. The caller does the paging: while IsTruncated is set,
// it passes NextKeyMarker and NextUploadIDMarker of one page as the two markers of the next call.
Result<ListMultipartUploadsResult> Client::ListPaginatedMultipartUploads(
    const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& delimiter,
    const std::string& keyMarker, const std::string& uploadIDMarker, int64_t maxUploads) {
  VORERERO_RETURN_IF_ERROR(s3utils::checkBucketNameCommon(bucket, false));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectNamePrefix(prefix));
  return listMultipartUploadsQuery(ctx, bucket, keyMarker, uploadIDMarker, prefix, delimiter, maxUploads);
}

// Streams the uploads of all pages from a task. A failure is the last item before the queue
// closes, and rejected names are reported the same way, so callers handle one form of error. The
// consumer must read until the queue closes or end ctx, or the task stays blocked in Send.
Queue<ObjectMultipartInfo> Client::ListIncompleteUploads(const Context& ctx, const std::string& bucket,
                                                         const std::string& prefix, bool recursive) {
  Error invalid = s3utils::checkBucketNameCommon(bucket, false);
  if (!invalid) invalid = s3utils::CheckValidObjectNamePrefix(prefix);
  if (invalid) {
    auto q = std::make_shared<Chan<ObjectMultipartInfo>>(1);
    (void)q->TrySend(uploadError(invalid));  // the new queue has room
    q->Close();
    return q;
  }
  // The task can outlive this call, so it works on its own client and on copies of the arguments,
  // not on the caller's references.
  Client c = taskCopy();
  // With "/" the server folds keys that continue past the next slash into one common prefix: for
  // prefix a/, uploads of a/b/1 and a/b/2 give the single entry a/b/.
  const std::string delimiter = recursive ? "" : "/";
  return startListing<ObjectMultipartInfo>([c, ctx, bucket, prefix, delimiter](Chan<ObjectMultipartInfo>& out) mutable {
    std::string keyMarker, uploadIDMarker;
    while (true) {
      // The 0 leaves max-uploads out of the request, so the server chooses the page size.
      auto page = c.listMultipartUploadsQuery(ctx, bucket, keyMarker, uploadIDMarker, prefix, delimiter, 0);
      if (!page) {
        (void)out.Send(uploadError(page.error()), ctx);  // a gone consumer needs no error
        return;
      }
      // Must be computed before the markers are overwritten. One changed marker is enough: when
      // the uploads of a single key span two pages, NextKeyMarker stays the same and only the
      // upload ID marker moves.
      const bool moved = page->NextKeyMarker != keyMarker || page->NextUploadIDMarker != uploadIDMarker;
      keyMarker = page->NextKeyMarker;
      uploadIDMarker = page->NextUploadIDMarker;
      for (auto& u : page->Uploads) {
        // An error from Send means that ctx ended before the consumer took the item, so the task
        // stops without a failure item.
        if (out.Send(std::move(u), ctx)) return;
      }
      // A common prefix is sent as an item with only Key set; its empty UploadID tells it from an
      // upload.
      for (const auto& p : page->CommonPrefixes) {
        ObjectMultipartInfo item;
        item.Key = p.Prefix;
        if (out.Send(std::move(item), ctx)) return;
      }
      if (!page->IsTruncated) return;
      // Empty or unchanged markers would start the listing over for ever.
      if (!moved || (keyMarker.empty() && uploadIDMarker.empty())) {
        (void)out.Send(uploadError(errNoWayForward("next markers")), ctx);  // a gone consumer needs no error
        return;
      }
    }
  });
}

// The object name serves as the listing's prefix, so longer keys turn up too and only an exact
// match counts: for "a", an upload of "ab" is passed over. No open upload gives an empty list, not
// an error. A failure drops the IDs found so far, so a partial list is not returned as a complete
// one.
Result<std::vector<std::string>> Client::findUploadIDs(const Context& ctx, const std::string& bucket,
                                                       const std::string& object) {
  auto uploads = ListIncompleteUploads(ctx, bucket, object, /*recursive=*/true);
  std::vector<std::string> ids;
  Error failed;
  // Read to the end either way: the listing's task waits on every item.
  while (auto item = uploads->Recv()) {
    if (failed) continue;
    if (item->Err) {
      failed = item->Err;
      ids.clear();
    } else if (item->Key == object) {
      ids.push_back(item->UploadID);
    }
  }
  if (failed) return Unexpected(failed);
  return ids;
}

// Fetches one page of parts. S3 lists the parts numbered above the marker: with parts 1 to 5,
// marker 0 starts at part 1 and marker 2 at part 3.
Result<ListObjectPartsResult> Client::listObjectPartsQuery(const Context& ctx, const std::string& bucket,
                                                           const std::string& object, const std::string& uploadID,
                                                           int64_t partNumberMarker, int64_t maxParts) {
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  m.QueryValues["part-number-marker"] = {std::to_string(partNumberMarker)};
  m.QueryValues["uploadId"] = {uploadID};
  if (maxParts > 0) m.QueryValues["max-parts"] = {std::to_string(maxParts)};
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(pugi::xml_document doc, readReply(executeMethod(ctx, "GET", m), bucket, object));
  pugi::xml_node root = doc.document_element();
  ListObjectPartsResult page{.Bucket = childText(root, "Bucket"),
                             .Key = childText(root, "Key"),
                             .UploadID = childText(root, "UploadId"),
                             .Initiator = decodeInitiator(root),
                             .Owner = decodeOwner(root),
                             .StorageClass = childText(root, "StorageClass"),
                             .IsTruncated = childBool(root, "IsTruncated"),
                             .EncodingType = childText(root, "EncodingType")};
  VORERERO_TRY(int64_t marker, childInt(root, "PartNumberMarker"));
  VORERERO_TRY(int64_t next, childInt(root, "NextPartNumberMarker"));
  VORERERO_TRY(int64_t max, childInt(root, "MaxParts"));
  // The record keeps these as int while childInt yields int64_t. S3 part numbers end at 10000,
  // well inside the range of int.
  page.PartNumberMarker = static_cast<int>(marker);
  page.NextPartNumberMarker = static_cast<int>(next);
  page.MaxParts = static_cast<int>(max);
  for (const pugi::xml_node& p : childNodes(root, "Part")) {
    ObjectPart part{.ETag = trimEtag(childText(p, "ETag"))};
    VORERERO_TRY(part.PartNumber, childInt(p, "PartNumber"));
    VORERERO_TRY(part.LastModified, childTime(p, "LastModified"));
    VORERERO_TRY(part.Size, childInt(p, "Size"));
    page.ObjectParts.push_back(std::move(part));
  }
  return page;
}

// Returns a single page. To read on, the caller passes NextPartNumberMarker as partNumberMarker
// while IsTruncated is set.
Result<ListObjectPartsResult> Client::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      int64_t partNumberMarker, int64_t maxParts) {
  return listObjectPartsQuery(ctx, bucket, object, uploadID, partNumberMarker, maxParts);
}

}  // namespace s3client
