// The XML form of the reply records, element by element in reply order.
#include "cmd/response/api_response.h"
#include "cmd/response/xml_writer.h"
#include "cmd/xml_decoder.h"
#include "pkg/hash/checksum.h"

namespace vorerero::cmd {

namespace {

// "Checksum<ALGORITHM>" of a stored checksum, and its "ChecksumType" when
// asked; nothing for none.
void writeChecksum(xmlWriter& x, const std::string& stored, bool withType) {
  // A stored string that yields no checksum writes nothing, so callers pass the field straight in
  // without testing it first.
  std::optional<hash::StoredChecksum> c = hash::ParseStoredChecksum(stored);
  if (!c) return;
  // The element name depends on the data: an algorithm whose Name is CRC32 gives the element
  // ChecksumCRC32.
  x.Text("Checksum" + std::string(hash::Name(c->Algorithm)), c->Value);
  if (withType) x.Text("ChecksumType", c->Type());
}

// An Owner or an Initiator.
template <class Identity>
void write(xmlWriter& x, std::string_view name, const Identity& o) {
  // Identity needs only ID and DisplayName members. The same name goes to Open and Close, so the
  // two tags cannot drift apart.
  x.Open(name);
  x.Text("ID", o.ID);
  x.Text("DisplayName", o.DisplayName);
  x.Close(name);
}

// Each prefix gets a CommonPrefixes element of its own, with no list element around them: "a/" and
// "b/" give two siblings, and an empty vector gives nothing.
void write(xmlWriter& x, const std::vector<CommonPrefix>& prefixes) {
  for (const CommonPrefix& p : prefixes) {
    x.Open("CommonPrefixes");
    x.Text("Prefix", p.Prefix);
    x.Close("CommonPrefixes");
  }
}

// Contents elements repeat directly under the root, so an empty listing leaves no trace of them.
// Both object listings share this code, and a field added here shows up in each of the two
// replies.
void write(xmlWriter& x, const std::vector<Object>& contents) {
  for (const Object& o : contents) {
    x.Open("Contents");
    x.Text("Key", o.Key);
    x.Text("LastModified", o.LastModified);
    x.Text("ETag", o.ETag);
    x.Int("Size", o.Size);
    write(x, "Owner", o.Owner);
    x.Text("StorageClass", o.StorageClass);
    x.Close("Contents");
  }
}

// The five fields a version and a delete marker share.
template <class V>
void writeVersionHead(xmlWriter& x, const V& v) {
  // Runs between the caller's Open and Close, and leaves the element open so that a version can
  // add its own fields after the owner.
  x.Text("Key", v.Key);
  x.TextOmitEmpty("VersionId", v.VersionID);
  x.Bool("IsLatest", v.IsLatest);
  x.Text("LastModified", v.LastModified);
  write(x, "Owner", v.Owner);
}

// The object's ETag, size and storage class follow the shared head; a delete marker has no such
// fields to write.
void write(xmlWriter& x, const ObjectVersion& v) {
  x.Open("Version");
  writeVersionHead(x, v);
  x.Text("ETag", v.ETag);
  x.Int("Size", v.Size);
  x.Text("StorageClass", v.StorageClass);
  x.Close("Version");
}

// The element name alone tells a client that this entry is a marker, since the shared fields look
// the same in both kinds.
void write(xmlWriter& x, const DeleteMarker& v) {
  x.Open("DeleteMarker");
  writeVersionHead(x, v);
  x.Close("DeleteMarker");
}

// This overload and the next both produce a Deleted element; the type of the entry held in
// DeletedObjects decides which one runs.
void write(xmlWriter& x, const ObjectIdentifier& d) {
  x.Open("Deleted");
  x.Text("Key", d.ObjectName);
  x.TextOmitEmpty("VersionId", d.VersionID);
  x.Close("Deleted");
}

// The longer form also tells about a delete marker. The marker's version id goes through Text,
// unlike VersionId, which goes through the call that omits empty values.
void write(xmlWriter& x, const ObjectVersionIdentifier& d) {
  x.Open("Deleted");
  x.Text("Key", d.ObjectName);
  x.TextOmitEmpty("VersionId", d.VersionID);
  x.Bool("DeleteMarker", d.DeleteMarker);
  x.Text("DeleteMarkerVersionId", d.DeleteMarkerVersionID);
  x.Close("Deleted");
}

// Wraps body in the root element with the S3 namespace, after the header.
template <class Fn>
std::string document(std::string_view root, Fn&& body) {
  // The body gets the writer with the root already open and must close whatever it opens itself,
  // because Close(root) comes right after it. The declaration is joined on at the end and never
  // passes through the writer.
  xmlWriter x;
  x.Open(root, s3XMLNamespace);
  body(x);
  x.Close(root);
  return std::string(xmlHeader) + x.str();
}

}  // namespace

// Unlike the object listings, this reply has a real list element: Buckets is opened outside the
// loop, so it is there even when the account has no buckets.
std::string encodeResponse(const ListBucketsResponse& r) {
  return document("ListAllMyBucketsResult", [&](xmlWriter& x) {
    write(x, "Owner", r.Owner);
    x.Open("Buckets");
    for (const Bucket& b : r.Buckets) {
      x.Open("Bucket");
      x.Text("Name", b.Name);
      x.Text("CreationDate", b.CreationDate);
      x.Close("Bucket");
    }
    x.Close("Buckets");
  });
}

// Shares its root name with the V2 reply below; a client tells them apart by the paging fields,
// which are Marker and NextMarker here.
std::string encodeResponse(const ListObjectsResponse& r) {
  return document("ListBucketResult", [&](xmlWriter& x) {
    x.Text("Name", r.Name);
    x.Text("Prefix", r.Prefix);
    x.Text("Marker", r.Marker);
    x.TextOmitEmpty("NextMarker", r.NextMarker);
    x.Int("MaxKeys", r.MaxKeys);
    x.Text("Delimiter", r.Delimiter);
    x.Bool("IsTruncated", r.IsTruncated);
    write(x, r.Contents);
    write(x, r.CommonPrefixes);
    x.TextOmitEmpty("EncodingType", r.EncodingType);
  });
}

// Pages by continuation tokens instead of markers and adds KeyCount. Keys and rolled-up prefixes
// come from the same two helpers as in the older listing.
std::string encodeResponse(const ListObjectsV2Response& r) {
  return document("ListBucketResult", [&](xmlWriter& x) {
    x.Text("Name", r.Name);
    x.Text("Prefix", r.Prefix);
    x.TextOmitEmpty("StartAfter", r.StartAfter);
    x.TextOmitEmpty("ContinuationToken", r.ContinuationToken);
    x.TextOmitEmpty("NextContinuationToken", r.NextContinuationToken);
    x.Int("KeyCount", r.KeyCount);
    x.Int("MaxKeys", r.MaxKeys);
    x.Text("Delimiter", r.Delimiter);
    x.Bool("IsTruncated", r.IsTruncated);
    write(x, r.Contents);
    write(x, r.CommonPrefixes);
    x.TextOmitEmpty("EncodingType", r.EncodingType);
  });
}

// A position in this listing takes two values, a key and a version id, so both the current and the
// next marker come in pairs.
std::string encodeResponse(const ListObjectVersionsResponse& r) {
  return document("ListVersionsResult", [&](xmlWriter& x) {
    x.Text("Name", r.Name);
    x.Text("Prefix", r.Prefix);
    x.Text("KeyMarker", r.KeyMarker);
    x.Text("VersionIdMarker", r.VersionIDMarker);
    x.TextOmitEmpty("NextKeyMarker", r.NextKeyMarker);
    x.TextOmitEmpty("NextVersionIdMarker", r.NextVersionIDMarker);
    x.Int("MaxKeys", r.MaxKeys);
    x.Text("Delimiter", r.Delimiter);
    x.Bool("IsTruncated", r.IsTruncated);
    // Each entry is a variant, and visit picks the write overload for the kind it holds. One loop
    // keeps versions and delete markers interleaved in the order of the vector; splitting it by
    // kind would lose that order.
    for (const auto& v : r.Versions) std::visit([&](const auto& e) { write(x, e); }, v);
    write(x, r.CommonPrefixes);
    x.TextOmitEmpty("EncodingType", r.EncodingType);
  });
}

std::string encodeResponse(const CopyObjectResponse& r) {
  return document("CopyObjectResult", [&](xmlWriter& x) {
    x.Text("LastModified", r.LastModified);
    x.Text("ETag", r.ETag);
  });
}

// Same two fields as a whole-object copy; only the root name differs, and clients parse by it.
std::string encodeResponse(const CopyObjectPartResponse& r) {
  return document("CopyPartResult", [&](xmlWriter& x) {
    x.Text("LastModified", r.LastModified);
    x.Text("ETag", r.ETag);
  });
}

std::string encodeResponse(const InitiateMultipartUploadResponse& r) {
  return document("InitiateMultipartUploadResult", [&](xmlWriter& x) {
    x.Text("Bucket", r.Bucket);
    x.Text("Key", r.Key);
    x.Text("UploadId", r.UploadID);
  });
}

// The checksum comes last and brings its ChecksumType along, which the part listing leaves out.
std::string encodeResponse(const CompleteMultipartUploadResponse& r) {
  return document("CompleteMultipartUploadResult", [&](xmlWriter& x) {
    x.Text("Location", r.Location);
    x.Text("Bucket", r.Bucket);
    x.Text("Key", r.Key);
    x.Text("ETag", r.ETag);
    writeChecksum(x, r.Checksum, true);
  });
}

std::string encodeResponse(const ListPartsResponse& r) {
  return document("ListPartsResult", [&](xmlWriter& x) {
    x.Text("Bucket", r.Bucket);
    x.Text("Key", r.Key);
    x.Text("UploadId", r.UploadID);
    write(x, "Initiator", r.Initiator);
    write(x, "Owner", r.Owner);
    x.Text("StorageClass", r.StorageClass);
    x.Int("PartNumberMarker", r.PartNumberMarker);
    // The next marker goes through the call that omits zero, while PartNumberMarker above is
    // written with plain Int.
    x.IntOmitZero("NextPartNumberMarker", r.NextPartNumberMarker);
    x.Int("MaxParts", r.MaxParts);
    x.Bool("IsTruncated", r.IsTruncated);
    // Part elements sit directly under the root with no list element around them, so an upload
    // without parts simply ends after IsTruncated.
    for (const Part& p : r.Parts) {
      x.Open("Part");
      x.Int("PartNumber", p.PartNumber);
      x.Text("LastModified", p.LastModified);
      x.Text("ETag", p.ETag);
      x.Int("Size", p.Size);
      writeChecksum(x, p.Checksum, false);
      x.Close("Part");
    }
  });
}

// The two next markers are written with Text here, not with the omitting call that the version
// listing uses for its own. Prefixes come after all the uploads.
std::string encodeResponse(const ListMultipartUploadsResponse& r) {
  return document("ListMultipartUploadsResult", [&](xmlWriter& x) {
    x.Text("Bucket", r.Bucket);
    x.Text("KeyMarker", r.KeyMarker);
    x.Text("UploadIdMarker", r.UploadIDMarker);
    x.Text("NextKeyMarker", r.NextKeyMarker);
    x.Text("NextUploadIdMarker", r.NextUploadIDMarker);
    x.Text("Delimiter", r.Delimiter);
    x.Text("Prefix", r.Prefix);
    x.TextOmitEmpty("EncodingType", r.EncodingType);
    x.Int("MaxUploads", r.MaxUploads);
    x.Bool("IsTruncated", r.IsTruncated);
    for (const Upload& u : r.Uploads) {
      x.Open("Upload");
      x.Text("Key", u.Key);
      x.Text("UploadId", u.UploadID);
      write(x, "Initiator", u.Initiator);
      write(x, "Owner", u.Owner);
      x.Text("StorageClass", u.StorageClass);
      x.Text("Initiated", u.Initiated);
      x.Close("Upload");
    }
    write(x, r.CommonPrefixes);
  });
}

// One reply can carry both outcomes: deleted entries come first, then one Error for each key that
// failed. With both lists empty the root has no children.
std::string encodeResponse(const DeleteObjectsResponse& r) {
  return document("DeleteResult", [&](xmlWriter& x) {
    for (const auto& d : r.DeletedObjects) std::visit([&](const auto& e) { write(x, e); }, d);
    for (const DeleteError& e : r.Errors) {
      x.Open("Error");
      x.Text("Code", e.Code);
      x.Text("Message", e.Message);
      x.Text("Key", e.Key);
      x.TextOmitEmpty("VersionId", e.VersionID);
      x.Close("Error");
    }
  });
}

// The location is the root's own text, not a child element, hence CharData instead of Text.
std::string encodeResponse(const LocationResponse& r) {
  return document("LocationConstraint", [&](xmlWriter& x) { x.CharData(r.Location); });
}

// An empty Status leaves the root without a child, which is how S3 reports a bucket whose
// versioning was never set.
std::string encodeResponse(const versioningConfiguration& r) {
  return document("VersioningConfiguration", [&](xmlWriter& x) { x.TextOmitEmpty("Status", r.Status); });
}

}  // namespace vorerero::cmd
