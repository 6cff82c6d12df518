// The S3 client's records as object-layer records, for the backend clients
// of S3-compatible providers. ETags lose one surrounding quote at each end.
#pragma once

#include <map>
#include <string>

#include "cmd/object_info.h"
#include "s3client/listing_records.h"
#include "s3client/multipart_records.h"
#include "s3client/object_info.h"
#include "s3client/put_options.h"

namespace vorerero::cmd {

// One entry per header under its canonical name, with its first value.
Metadata FromDezodClientMetadata(const s3client::http::Header& metadata);
PartInfo FromDezodClientObjectPart(const s3client::ObjectPart& part);
ListMultipartsInfo FromDezodClientListMultipartsInfo(const s3client::ListMultipartUploadsResult& result);
// UserDefined: the metadata headers with "Content-Type" set to ContentType.
ObjectInfo FromDezodClientObjectInfo(const std::string& bucket, const s3client::ObjectInfo& oi);
// No metadata: UserDefined stays empty.
ObjectInfo FromDezodClientUploadInfo(const std::string& bucket, const s3client::UploadInfo& ui);
ListObjectsV2Info FromDezodClientListBucketV2Result(const std::string& bucket,
                                                    const s3client::ListBucketV2Result& result);
ListObjectsInfo FromDezodClientListBucketResult(const std::string& bucket, const s3client::ListBucketResult& result);

}  // namespace vorerero::cmd
