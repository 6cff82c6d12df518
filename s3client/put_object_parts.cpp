// The multipart paths of the library's uploads: two buffered sequential
// paths for a stream of unknown size (or signature V2), a streaming path for
// a known size, and the parallel path over positioned reads. Every failure
// after the upload was started aborts it.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/encoding.h"
#include "s3client/abort_unless_done.h"
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/upload_file.h"
#include "s3client/upload_sizing.h"
#include "s3client/utils.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace io = vorerero::io;

// Completes the upload with the parts sorted by number; Size is the total.
Result<UploadInfo> completeSorted(Client& c, const Context& ctx, const std::string& bucket, const std::string& object,
                                  const std::string& uploadID, CompleteMultipartUpload complete, int64_t total) {
  // The parallel path collects parts as they finish, for example 3, 1, 2, while S3 wants ascending
  // numbers in the list. The list is taken by value, so sorting does not disturb the caller's
  // copy.
  std::sort(complete.Parts.begin(), complete.Parts.end(),
            [](const CompletePart& a, const CompletePart& b) { return a.PartNumber < b.PartNumber; });
  VORERERO_TRY(UploadInfo info, c.completeMultipartUpload(ctx, bucket, object, uploadID, complete));
  // completeMultipartUpload leaves Size unset, so the byte count kept by the upload path is stored
  // here.
  info.Size = total;
  return info;
}

// The completion list of parts 1..last, or "Missing part number".
Result<CompleteMultipartUpload> partsUpTo(const std::map<int64_t, ObjectPart>& parts, int64_t last) {
  s3client::CompleteMultipartUpload complete;
  // Part numbers start at 1. With parts 1 and 3 stored and last = 3, the loop stops at n = 2 and
  // fails, so an object with a hole is not completed.
  for (int64_t n = 1; n <= last; ++n) {
    auto it = parts.find(n);
    if (it == parts.end()) return Unexpected(errInvalidArgument(fmt::format("Missing part number {}", n)));
    complete.Parts.push_back({.PartNumber = n, .ETag = it->second.ETag});
  }
  return complete;
}

// The progress reader, read under a lock by the workers that share it.
class lockedReader final : public io::Reader {
 public:
  // Keeps only the pointer: the reader is not owned and must outlive this object.
  explicit lockedReader(io::Reader* r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Held for the whole inner read, so one worker's progress update ends before the next begins.
    std::lock_guard lock(mu_);
    return r_->Read(buf);
  }

 private:
  std::mutex mu_;  // guards reads of r_
  io::Reader* r_;
};

// Counts what was read, so a refused upload knows whether its stream is
// still untouched.
class countingReader final : public io::Reader {
 public:
  explicit countingReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    // A failed read adds nothing, and its error is passed on unchanged.
    if (n) count_ += static_cast<int64_t>(*n);
    return n;
  }
  // Includes bytes that were read but not sent, such as the probe byte. fallBackToSinglePut seeks
  // back by exactly this amount.
  int64_t Count() const { return count_; }

 private:
  io::Reader& r_;
  int64_t count_ = 0;
};

// Once this exists the server holds an open upload, so each caller sets up abortUnlessDone with
// the ID before doing anything that can fail.
struct startedUpload {
  partInfo sizing;
  std::string uploadID;
};

// The start every path shares: the names checked, the parts sized (size -1
// for unknown), the upload begun.
Result<startedUpload> startUpload(Client& c, const Context& ctx, const std::string& bucket, const std::string& object,
                                  int64_t size, const PutObjectOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  // Sizing comes before the request, so a size or part size that cannot be used fails while there
  // is still nothing on the server to abort.
  VORERERO_TRY(partInfo sizing, optimalPartInfo(size, opts.PartSize));
  VORERERO_TRY(std::string uploadID, c.newUploadID(ctx, bucket, object, opts));
  return startedUpload{sizing, std::move(uploadID)};
}

// Both the code and the message text must match, and the text search is case-sensitive. An
// AccessDenied with other wording is treated as an ordinary failure and gets no single PUT.
bool refusesMultipart(const Error& err) {
  ErrorResponse r = ToErrorResponse(err);
  return r.Code == "AccessDenied" && r.Message.find("Access Denied") != std::string::npos;
}

// One worker's report about one part. On failure only Err is set and the other fields keep their
// defaults, so the receiver has to test Err first.
struct uploadedPartRes {
  Error Err;
  int64_t PartNum = 0;
  int64_t Size = 0;
  ObjectPart Part;
};

}  // namespace

Result<ObjectPart> Client::uploadPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, io::Reader& body, int64_t partNumber,
                                      const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                      const encrypt::ServerSide* sse) {
  http::Header headers;
  // With SSE-C the customer holds the key and S3 does not store it, so the key headers must go
  // with each part as well. Other encryption types add nothing here, and a null sse means no
  // encryption headers.
  if (sse != nullptr && sse->Type() == "SSE-C") sse->Marshal(headers);
  return sendPart(ctx, bucket, object, uploadID, body, partNumber, md5Base64, sha256Hex, size, headers);
}

// Both buffered sequential paths: parts of the unknown-size rule read into
// one buffer. A stream longer than the rule allows fails with EntityTooLarge
// (the probe past the last part reads one byte), never completes truncated.
Result<UploadInfo> Client::putObjectMultipartBuffered(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, io::Reader& reader,
                                                      const PutObjectOptions& opts, bool useHashMaterials) {
  // The size is passed as -1 even when the caller knows it, so the parts follow the unknown-size
  // rule and the end is found by reading.
  VORERERO_TRY(startedUpload started, startUpload(*this, ctx, bucket, object, -1, opts));
  const partInfo& sizing = started.sizing;
  const std::string& uploadID = started.uploadID;
  abortUnlessDone abort(*this, ctx, bucket, object, uploadID);

  // One buffer serves all parts. This works because each upload has returned before the next read
  // overwrites the bytes.
  std::vector<char> buf(static_cast<size_t>(sizing.partSize));
  std::map<int64_t, ObjectPart> parts;
  int64_t total = 0;
  int64_t partNumber = 1;
  for (; partNumber <= sizing.totalPartsCount; ++partNumber) {
    // A full buffer comes back without an error, a partly filled one with ErrUnexpectedEOF, and
    // ErrEOF means that no byte was left.
    auto [n, err] = readFull(reader, buf);
    // With parts of 10 bytes and a stream of 25, parts 1 and 2 are full, part 3 holds 5, and the
    // read for part 4 stops here. No empty part is sent, and partNumber - 1 is 3, the last part
    // stored.
    if (err == ErrEOF && partNumber > 1) break;
    if (err && err != ErrEOF && err != io::ErrUnexpectedEOF) return Unexpected(err);
    // Only a completely filled last part can have more data behind it; a short one has already met
    // the end of the stream.
    if (partNumber == sizing.totalPartsCount && !err) {
      char probe = 0;
      auto more = reader.Read(std::span<char>(&probe, 1));
      if (!more) return Unexpected(more.error());
      if (*more > 0) {
        // The true length is unknown at this point, so the error gives the bytes seen so far: the
        // earlier parts, this one and the probe byte.
        return Unexpected(errEntityTooLarge(total + static_cast<int64_t>(n) + 1,
                                            sizing.partSize * sizing.totalPartsCount, bucket, object));
      }
    }
    const std::string_view bytes(buf.data(), n);
    std::string md5;
    std::string sha;
    if (useHashMaterials) {
      // The hashers are made anew for each part, because every digest covers one part and not the
      // whole stream.
      auto [hashers, sums] = hashMaterials(opts.SendContentMd5);
      for (auto& [name, h] : hashers) {
        VORERERO_RETURN_IF_ERROR(h->Write(bytes));
        sums[name] = h->Sum();
      }
      if (auto it = sums.find("md5"); it != sums.end()) md5 = vorerero::encoding::Base64Encode(it->second);
      if (auto it = sums.find("sha256"); it != sums.end()) sha = vorerero::encoding::HexEncode(it->second);
    } else if (opts.SendContentMd5) {
      auto h = md5Hasher();
      VORERERO_RETURN_IF_ERROR(h->Write(bytes));
      md5 = vorerero::encoding::Base64Encode(h->Sum());
    }
    io::SpanReader data(bytes);
    // Declared outside the call because the reader returned by newHook may be this object, which
    // has to live until the request is over.
    std::unique_ptr<hookReader> hook;
    VORERERO_TRY(ObjectPart part,
                 uploadPart(ctx, bucket, object, uploadID, *newHook(&data, opts.Progress, hook), partNumber, md5, sha,
                            static_cast<int64_t>(n), opts.ServerSideEncryption.get()));
    parts[partNumber] = std::move(part);
    total += static_cast<int64_t>(n);
    // Only part 1 of an empty stream gets here, after being sent with 0 bytes. The increment
    // leaves partNumber one past the last part, as the normal end of the loop does, so the list
    // below runs from 1 to 1.
    if (err == ErrEOF) {
      ++partNumber;
      break;
    }
  }
  VORERERO_TRY(auto complete, partsUpTo(parts, partNumber - 1));
  VORERERO_TRY(UploadInfo info, completeSorted(*this, ctx, bucket, object, uploadID, std::move(complete), total));
  // Comes after the completion has succeeded, so a failed completion still aborts the upload.
  abort.Done();
  return info;
}

Result<UploadInfo> Client::putObjectMultipartNoStream(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, io::Reader& reader,
                                                      const PutObjectOptions& opts) {
  return putObjectMultipartBuffered(ctx, bucket, object, reader, opts, /*useHashMaterials=*/true);
}

Result<UploadInfo> Client::putObjectMultipartStreamNoLength(const Context& ctx, const std::string& bucket,
                                                            const std::string& object, io::Reader& reader,
                                                            const PutObjectOptions& opts) {
  return putObjectMultipartBuffered(ctx, bucket, object, reader, opts, /*useHashMaterials=*/false);
}

// All parts are drawn from one reader, so they must be sent one after another: each request starts
// where the previous one stopped reading.
Result<UploadInfo> Client::putObjectMultipartStreamOptionalChecksum(const Context& ctx, const std::string& bucket,
                                                                    const std::string& object, io::Reader& reader,
                                                                    int64_t size, const PutObjectOptions& opts) {
  VORERERO_TRY(startedUpload started, startUpload(*this, ctx, bucket, object, size, opts));
  const partInfo& sizing = started.sizing;
  const std::string& uploadID = started.uploadID;
  abortUnlessDone abort(*this, ctx, bucket, object, uploadID);

  // Only an MD5 needs the part in memory; otherwise the stream goes
  // straight into each part request.
  std::vector<char> buf;
  if (opts.SendContentMd5) buf.resize(static_cast<size_t>(sizing.partSize));
  std::map<int64_t, ObjectPart> parts;
  int64_t total = 0;
  int64_t partNumber = 1;
  for (; partNumber <= sizing.totalPartsCount; ++partNumber) {
    // With partSize 10, totalPartsCount 3 and lastPartSize 5, the loop asks for 10, 10 and 5
    // bytes.
    const int64_t partSize = partNumber == sizing.totalPartsCount ? sizing.lastPartSize : sizing.partSize;
    // Starts empty and is declared outside the block below, because body may point to it until the
    // part has been sent.
    io::SpanReader buffered{std::string_view()};
    io::Reader* body = &reader;
    std::string md5;
    if (opts.SendContentMd5) {
      auto [n, err] = readFull(reader, std::span<char>(buf.data(), static_cast<size_t>(partSize)));
      // The stream ended exactly between two parts. The total is then below size, and the check
      // after the loop turns this into an error.
      if (err == ErrEOF && partNumber > 1) break;
      if (err == ErrEOF) return Unexpected(err);
      if (err && err != io::ErrUnexpectedEOF) return Unexpected(err);
      auto h = md5Hasher();
      VORERERO_RETURN_IF_ERROR(h->Write(std::span<const char>(buf.data(), n)));
      md5 = vorerero::encoding::Base64Encode(h->Sum());
      // The stream is shorter than promised, so the part is not sent. With size 25 and parts of
      // 10, a stream of 17 bytes fails in part 2 and reports 10 + 7 = 17 bytes.
      if (err == io::ErrUnexpectedEOF) {
        return Unexpected(errUnexpectedEOF(total + static_cast<int64_t>(n), size, bucket, object));
      }
      buffered = io::SpanReader(std::string_view(buf.data(), n));
      body = &buffered;
    }
    std::unique_ptr<hookReader> hook;
    VORERERO_TRY(ObjectPart part, uploadPart(ctx, bucket, object, uploadID, *newHook(body, opts.Progress, hook),
                                             partNumber, md5, "", partSize, opts.ServerSideEncryption.get()));
    parts[partNumber] = std::move(part);
    // The planned size can be added without counting, because sendPart fails when the body has
    // fewer bytes.
    total += partSize;
  }
  if (size > 0 && total != size) return Unexpected(errUnexpectedEOF(total, size, bucket, object));
  VORERERO_TRY(auto complete, partsUpTo(parts, partNumber - 1));
  VORERERO_TRY(UploadInfo info, completeSorted(*this, ctx, bucket, object, uploadID, std::move(complete), total));
  abort.Done();
  return info;
}

// The workers take part numbers from a queue and read their own ranges, while the calling thread
// alone gathers the results. That is why total and complete need no lock.
Result<UploadInfo> Client::putObjectMultipartStreamFromReadAt(const Context& ctx, const std::string& bucket,
                                                              const std::string& object, io::ReaderAt& reader,
                                                              int64_t size, const PutObjectOptions& opts) {
  VORERERO_TRY(startedUpload started, startUpload(*this, ctx, bucket, object, size, opts));
  const partInfo& sizing = started.sizing;
  const std::string& uploadID = started.uploadID;
  abortUnlessDone abort(*this, ctx, bucket, object, uploadID);

  // Both queues have room for every part, and a number yields at most one result, so TrySend
  // always finds space. With a smaller results queue a report could be dropped, and the loop below
  // would wait for it in vain.
  vorerero::Chan<int64_t> requests(static_cast<size_t>(sizing.totalPartsCount));
  vorerero::Chan<uploadedPartRes> results(static_cast<size_t>(sizing.totalPartsCount));
  for (int64_t n = 1; n <= sizing.totalPartsCount; ++n) (void)requests.TrySend(n);
  // Nothing is queued after this, so a TryRecv that finds nothing means all parts are taken and
  // the worker can end.
  requests.Close();

  // One wrapper for all workers, since a lock in each would protect nothing. It is declared before
  // them and outlives them.
  std::optional<lockedReader> progress;
  if (opts.Progress != nullptr) progress.emplace(opts.Progress);
  // Set by the caller at the first failure: no worker takes another part.
  std::atomic<bool> stop{false};
  auto work = [&] {
    // Each worker holds a whole part in memory: 4 workers with parts of 64 MiB take 256 MiB.
    std::vector<char> buf(static_cast<size_t>(sizing.partSize));
    // Tested only between parts, so a part already being sent runs to its end after a failure
    // elsewhere.
    while (!stop.load()) {
      auto partNumber = requests.TryRecv();
      if (!partNumber) return;
      const bool last = *partNumber == sizing.totalPartsCount;
      const int64_t length = last ? sizing.lastPartSize : sizing.partSize;
      // With size 25, partSize 10 and lastPartSize 5, part 2 starts at (2 - 1) * 10 = 10 and the
      // last part at 25 - 5 = 20.
      const int64_t offset = last ? size - sizing.lastPartSize : (*partNumber - 1) * sizing.partSize;
      io::SectionReader section(reader, offset, length);
      auto [n, err] = readFull(section, std::span<char>(buf.data(), static_cast<size_t>(length)));
      if (err && err != io::ErrUnexpectedEOF && err != ErrEOF) {
        (void)results.TrySend({.Err = err});
        return;
      }
      // A short section is sent as read and fails its own length check.
      io::SpanReader data(std::string_view(buf.data(), n));
      std::unique_ptr<hookReader> hook;
      auto part = uploadPart(ctx, bucket, object, uploadID, *newHook(&data, progress ? &*progress : nullptr, hook),
                             *partNumber, "", "", length, opts.ServerSideEncryption.get());
      if (!part) {
        (void)results.TrySend({.Err = part.error()});
        return;
      }
      (void)results.TrySend({.PartNum = *partNumber, .Size = part->Size, .Part = std::move(*part)});
    }
  };
  Error failed;
  // The name is qualified because inside Client the bare one finds the member function.
  s3client::CompleteMultipartUpload complete;
  int64_t total = 0;
  {
    // Joined at the end of this scope, before the upload is aborted or
    // completed: no worker reads the caller's source after the return.
    std::vector<std::jthread> workers;
    // No more threads than parts: a setting of 8 with 3 parts starts 3 workers.
    const uint64_t count = std::min<uint64_t>(uploadThreads(opts), static_cast<uint64_t>(sizing.totalPartsCount));
    for (uint64_t i = 0; i < count; ++i) workers.emplace_back(work);
    // Expects one report per part, in whatever order they finish. The first failure ends the wait,
    // and later reports stay unread in the queue.
    for (int64_t i = 0; i < sizing.totalPartsCount; ++i) {
      auto res = results.Recv();
      if (!res || res->Err) {
        failed = res ? res->Err : vorerero::errors::New("upload workers ended early");
        stop.store(true);
        break;
      }
      total += res->Size;
      complete.Parts.push_back({.PartNumber = res->Part.PartNumber, .ETag = res->Part.ETag});
    }
  }
  // Looked at only after the workers have been joined, so the abort that follows does not run
  // alongside a part upload.
  if (failed) return Unexpected(failed);
  if (total != size) return Unexpected(errUnexpectedEOF(total, size, bucket, object));
  VORERERO_TRY(UploadInfo info, completeSorted(*this, ctx, bucket, object, uploadID, std::move(complete), total));
  abort.Done();
  return info;
}

// A refused multipart upload falls back to one PUT only when the stream
// was not consumed: untouched, or seekable back to where the upload began.
// Re-sending a partly read stream would store a short or wrong object.
Result<UploadInfo> Client::fallBackToSinglePut(const Context& ctx, const std::string& bucket, const std::string& object,
                                               io::Reader& reader, int64_t size, const PutObjectOptions& opts,
                                               const Error& multipartErr, int64_t consumed) {
  // A single PUT can only help when multipart itself was refused; other failures go back to the
  // caller as they are.
  if (!refusesMultipart(multipartErr)) return Unexpected(multipartErr);
  if (size > kMaxSinglePutObjectSize) {
    return Unexpected(errEntityTooLarge(size, kMaxSinglePutObjectSize, bucket, object));
  }
  if (consumed > 0) {
    auto* seeker = dynamic_cast<Seeker*>(&reader);
    // Seeks relative to the current position: after 12 bytes were read it moves back by 12. If the
    // reader cannot seek or the seek fails, the caller gets the multipart error, which is the
    // actual cause.
    if (seeker == nullptr || !seeker->Seek(-consumed, 1)) return Unexpected(multipartErr);
  }
  return putObject(ctx, bucket, object, reader, size, opts);
}

Result<UploadInfo> Client::putObjectMultipart(const Context& ctx, const std::string& bucket, const std::string& object,
                                              io::Reader& reader, int64_t size, const PutObjectOptions& opts) {
  countingReader counted(reader);
  // The buffered path reads through the counter, while the fallback gets the plain reader, which
  // it may have to seek. The size is used only by the fallback.
  auto info = putObjectMultipartNoStream(ctx, bucket, object, counted, opts);
  if (info) return info;
  return fallBackToSinglePut(ctx, bucket, object, reader, size, opts, info.error(), counted.Count());
}

Result<UploadInfo> Client::putObjectMultipartStream(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, io::Reader& reader, int64_t size,
                                                    const PutObjectOptions& opts) {
  // The parallel path sends its parts without an MD5, so a request for one goes to the sequential
  // path even if the reader supports positioned reads.
  if (!isObject(&reader) && isReadAt(&reader) && !opts.SendContentMd5) {
    auto info =
        putObjectMultipartStreamFromReadAt(ctx, bucket, object, *dynamic_cast<io::ReaderAt*>(&reader), size, opts);
    if (info) return info;
    // Positioned reads leave the stream where it stood.
    return fallBackToSinglePut(ctx, bucket, object, reader, size, opts, info.error(), 0);
  }
  countingReader counted(reader);
  auto info = putObjectMultipartStreamOptionalChecksum(ctx, bucket, object, counted, size, opts);
  if (info) return info;
  return fallBackToSinglePut(ctx, bucket, object, reader, size, opts, info.error(), counted.Count());
}

}  // namespace s3client
