// Reading an object: its data through the object read chain, and its
// information from the object registry alone. The S3 GET and HEAD use
// these; so does the web console's download.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cmd/errors/api_errors.h"
#include "cmd/get_object_reader.h"
#include "cmd/httprange.h"
#include "cmd/object_info.h"
#include "cmd/s3api/handlers.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

struct objectRead {
  // The caller owns it and closes it; on failure it is null or closed.
  std::unique_ptr<GetObjectReader> reader;
  APIErrorCode code = ErrNone;
};

// The object (version versionID, empty for the latest; rs null for all
// of it) through the object read chain. NoSuchBucket when the bucket is not
// an active virtual bucket, else the code of the chain's error.
objectRead getObject(const Context& ctx, const vorereroHandlers& h, const http::Request& r, const std::string& bucket,
                     const std::string& object, const std::string& versionID, const HTTPRangeSpec* rs);

// Sends the reader's bytes as the reply's body, the status (206 when
// partial) with the first of them; a file's bytes go out without a copy
// (sendfile on plain HTTP). started tells whether anything of the reply
// went out: while it is false a returned failure can still be answered as
// one (the object's headers replaced); after, the reply has ended short of
// its Content-Length, which closes the connection.
Error sendObjectBody(http::ResponseWriter& w, GetObjectReader& reader, bool partial, bool& started);

// The object's information as the registry holds it. NoSuchBucket when the
// bucket is not an active virtual bucket, else the code of the registry's
// error; an empty record on failure.
std::pair<ObjectInfo, APIErrorCode> headObject(const Context& ctx, const vorereroHandlers& h, const std::string& bucket,
                                               const std::string& object, const std::string& versionID);

}  // namespace vorerero::cmd
