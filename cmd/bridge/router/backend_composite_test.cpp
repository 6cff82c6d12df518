/*
 * Runs compositeBackendRouter against in-memory upstreams and checks what it stores, records,
 * reads back, refuses and undoes. A compositeSetup holds the region, the bucket and one
 * fakeUpstream per shard; its put and read send data through the router, and the tests then look
 * into the fakes' maps and call logs or set faults on them by operation name. A write records its
 * shards in the segment instance of the caller's options, and later reads and deletes work from
 * those same options, so the write has to come first. Gates fix the order of threads where a test
 * depends on one upstream being late. The setup's destructor waits for the tarnel workers to end,
 * so a test must open the gates it set before it leaves.
 */
#include "cmd/bridge/router/backend_composite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "cmd/errors/object_api_errors.h"
#include "cmd/fs/testing/store_fixture.h"
#include "cmd/gateway_unsupported.h"
#include "cmd/get_object_reader.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/conf/errors.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace vorerero::bridge::router {
namespace {

using cmd::fs::testing::Upload;

// Sets the two names and nothing else, so a test cannot learn a size or an ETag from the info a
// fake returns.
cmd::ObjectInfo named(const std::string& bucket, const std::string& object) {
  cmd::ObjectInfo oi;
  oi.Bucket = bucket;
  oi.Name = object;
  return oi;
}

// A gate a fake call can wait at until the test opens it.
class gate {
 public:
  // Opening is final: there is no way to close a gate again, so a wait that comes after open
  // returns at once and it does not matter which thread gets there first.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both a spurious wakeup and a gate that was opened before this call; a
    // bare wait would sleep for good in the second case.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An upstream in memory. Each operation may be made to fail, to throw, or
// to wait at a gate first (ignoring the context, as the S3 client's uploads
// do); a failed upload does not read its stream.
class fakeUpstream final : public cmd::GatewayUnsupported {
 public:
  struct fault {
    // Left empty it stands for success, so a fault with only wait set delays the call and then
    // lets it do its normal work.
    Error err;
    bool raise = false;
    // Shared, because a call can still be inside the gate when the test's own handle is gone:
    // locals declared after the setup are destroyed before its destructor waits for late tasks.
    std::shared_ptr<gate> wait;
    // Handled by PutObject itself and not by enter. The bytes read this way are dropped, so it
    // belongs with an err; without one the upload would go on to store whatever is left of the
    // stream.
    bool readFirst = false;  // an upload reads its whole stream first
  };

  // Applies the fault set for op; the error it stands for, if any.
  Error enter(const std::string& op) {
    // The fault is copied so that the lock can be released before the wait. A call held at its
    // gate with mu locked would block the test thread in setFault, count or objectCount, and often
    // that thread is the one that has to open the gate.
    fault f;
    {
      std::lock_guard lock(mu);
      // Logged before the fault is looked up, so count also includes calls that are still waiting,
      // that fail or that throw.
      calls.push_back(op);
      auto it = faults.find(op);
      if (it == faults.end()) return {};
      f = it->second;
    }
    // The order is fixed: first the wait, then the throw, then the error. A fault with a gate and
    // an error therefore fails only after the gate opens.
    if (f.wait) f.wait->wait();
    if (f.raise) throw std::runtime_error("fake upstream fault in " + op);
    return f.err;
  }

  Error MakeBucketWithLocation(const Context&, const std::string& bucket, const std::string&) override {
    // The string given to enter is the key for setFault and count, and here it is shorter than the
    // method's name. An Error converts to true when it holds a failure, while a Result converts to
    // true when it holds a value, so checks on the two read in opposite ways.
    if (Error e = enter("MakeBucket")) return e;
    // Taken only after enter has returned: enter locks the same mutex, and std::mutex must not be
    // locked twice by one thread.
    std::lock_guard lock(mu);
    buckets.insert(bucket);
    return {};
  }
  Error DeleteBucket(const Context&, const std::string& bucket) override {
    if (Error e = enter("DeleteBucket")) return e;
    std::lock_guard lock(mu);
    buckets.erase(bucket);
    return {};
  }
  Result<cmd::ObjectInfo> PutObject(const Context&, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions&) override {
    bool readFirst = false;
    {
      std::lock_guard lock(mu);
      // contains comes first because operator[] alone would insert an empty fault for the
      // operation.
      readFirst = faults.contains("PutObject") && faults["PutObject"].readFirst;
    }
    // Drains the stream before enter, hence before the gate, so the encoder can finish feeding
    // this upstream while the call is still held.
    if (readFirst) (void)io::ReadAll(data);
    if (Error e = enter("PutObject")) return Unexpected(e);
    VORERERO_TRY(std::string bytes, io::ReadAll(data));
    // Storing is the last step, so an object appears only if its stream was read to the end and
    // passed verification. Tests rely on this when they take objectCount as the number of complete
    // shards.
    if (Error e = data.Verify()) return Unexpected(e);
    std::lock_guard lock(mu);
    objects[bucket + "/" + object] = bytes;
    return named(bucket, object);
  }
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context&, const std::string& bucket,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header&, cmd::LockType,
                                                               const cmd::ObjectOptions&) override {
    if (Error e = enter("GetObjectNInfo")) return Unexpected(e);
    std::string bytes;
    {
      std::lock_guard lock(mu);
      auto it = objects.find(bucket + "/" + object);
      if (it == objects.end()) return Unexpected(Error(cmd::ObjectNotFound{.Bucket = bucket, .Object = object}));
      // A copy, so the reader returned below does not depend on the map and a later write or
      // delete cannot disturb it.
      bytes = it->second;
      if (rs) {
        ranges.push_back(*rs);
        // End is inclusive and is cut to the object's size: Start 2 and End 9 on 5 bytes give end
        // = min(10, 5) = 5 and a substring of 3 bytes from offset 2. IsSuffixLength is not looked
        // at, so the router has to turn suffix ranges into absolute ones before it asks an
        // upstream.
        const auto end = std::min<int64_t>(rs->End + 1, static_cast<int64_t>(bytes.size()));
        bytes = bytes.substr(static_cast<size_t>(rs->Start), static_cast<size_t>(end - rs->Start));
      }
    }
    return cmd::NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(std::move(bytes)),
                                             named(bucket, object), nullptr, {});
  }
  Result<cmd::ObjectInfo> DeleteObject(const Context&, const std::string& bucket, const std::string& object,
                                       const cmd::ObjectOptions&) override {
    if (Error e = enter("DeleteObject")) return Unexpected(e);
    std::lock_guard lock(mu);
    // Erasing a key that is not there still counts as success, so deleting a shard twice does no
    // harm here.
    objects.erase(bucket + "/" + object);
    return cmd::ObjectInfo{};
  }
  Result<std::string> NewMultipartUpload(const Context&, const std::string&, const std::string&,
                                         const cmd::ObjectOptions&) override {
    if (Error e = enter("NewMultipartUpload")) return Unexpected(e);
    std::lock_guard lock(mu);
    // The counter belongs to this fake, so the first upload on every upstream is number 1 and only
    // the name tells them apart: upload-1-u0, upload-1-u1.
    const std::string id = "upload-" + std::to_string(++nextUpload) + "-" + name;
    // operator[] inserts an empty part map, and that entry is what makes the upload open.
    // Completing or aborting removes it, and openUploads counts what remains.
    uploads[id];
    return id;
  }
  Result<cmd::PartInfo> PutObjectPart(const Context&, const std::string&, const std::string&,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions&) override {
    if (Error e = enter("PutObjectPart")) return Unexpected(e);
    VORERERO_TRY(std::string bytes, io::ReadAll(data));
    std::lock_guard lock(mu);
    auto it = uploads.find(uploadID);
    if (it == uploads.end()) return Unexpected(errors::New("no such upload"));
    // Uploading the same part number again replaces the earlier bytes.
    it->second[partID] = bytes;
    // The ETag is made from the upstream's name and the part number, not from the content, so
    // tests can predict it (u0-etag-1) and completion can tell one upstream's ETag from another's.
    return cmd::PartInfo{.PartNumber = partID, .ETag = name + "-etag-" + std::to_string(partID)};
  }
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context&, const std::string& bucket, const std::string& object,
                                                  const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions&) override {
    if (Error e = enter("CompleteMultipartUpload")) return Unexpected(e);
    std::lock_guard lock(mu);
    auto it = uploads.find(uploadID);
    if (it == uploads.end()) return Unexpected(errors::New("no such upload"));
    std::string whole;
    for (const cmd::CompletePart& p : parts) {
      // Passes only if the router took its combined part ETag apart and gave this upstream its own
      // piece. On a mismatch the upload stays open and no object is stored.
      if (p.ETag != name + "-etag-" + std::to_string(p.PartNumber)) return Unexpected(errors::New("bad part ETag"));
      // Parts are joined in the order of the caller's list, not by number.
      whole += it->second[p.PartNumber];
    }
    objects[bucket + "/" + object] = whole;
    uploads.erase(it);
    return named(bucket, object);
  }
  Error AbortMultipartUpload(const Context&, const std::string&, const std::string&, const std::string& uploadID,
                             const std::vector<cmd::CompletePart>&) override {
    if (Error e = enter("AbortMultipartUpload")) return e;
    std::lock_guard lock(mu);
    uploads.erase(uploadID);
    return {};
  }
  Error Shutdown(const Context&) override { return enter("Shutdown"); }
  // From here to HeadBucket the overrides do not go through enter: they are not logged and
  // setFault has no effect on them.
  cmd::StorageInfo StorageInfo(const Context&) override { return {}; }
  Result<cmd::BucketInfo> GetBucketInfo(const Context&, const std::string&) override {
    return Unexpected(Error(cmd::NotImplemented{}));
  }
  Result<cmd::ObjectInfo> GetObjectInfo(const Context&, const std::string&, const std::string&,
                                        const cmd::ObjectOptions&) override {
    return Unexpected(Error(cmd::NotImplemented{}));
  }
  Result<std::vector<cmd::BucketInfo>> ListBuckets(const Context&) override { return std::vector<cmd::BucketInfo>{}; }
  Result<cmd::ListObjectsInfo> ListObjects(const Context&, const std::string&, const std::string&, const std::string&,
                                           const std::string&, int64_t) override {
    return Unexpected(Error(cmd::NotImplemented{}));
  }
  Error GetObject(const Context&, const std::string&, const std::string&, int64_t, int64_t, io::Writer&,
                  const std::string&, const cmd::ObjectOptions&) override {
    return cmd::NotImplemented{};
  }
  Error HeadBucket(const Context&, const std::string&) override { return {}; }

  // Replaces any earlier fault for the operation and stays in force for every later call. A call
  // already past the lookup in enter keeps the copy it made.
  void setFault(const std::string& op, fault f) {
    std::lock_guard lock(mu);
    faults[op] = std::move(f);
  }
  std::string object(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = objects.find(key);
    // The marker keeps a missing object apart from an empty one, which the tests with empty data
    // depend on.
    return it == objects.end() ? std::string("<none>") : it->second;
  }
  size_t objectCount() {
    std::lock_guard lock(mu);
    return objects.size();
  }
  size_t openUploads() {
    std::lock_guard lock(mu);
    return uploads.size();
  }
  size_t count(const std::string& op) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), op));
  }

  // Not covered by mu: it has to be set before the first call and left alone after that. It ends
  // up in upload IDs and part ETags.
  std::string name;
  std::mutex mu;  // guards everything below
  // Keyed by the name passed to enter, as calls is.
  std::map<std::string, fault> faults;
  std::vector<std::string> calls;
  std::set<std::string> buckets;
  std::map<std::string, std::string> objects;
  // Open uploads by ID, each with its bytes by part number.
  std::map<std::string, std::map<int64_t, std::string>> uploads;
  // The range of each ranged read that found its object, in the order of arrival; reads without a
  // range leave no entry.
  std::vector<cmd::HTTPRangeSpec> ranges;
  int nextUpload = 0;
};

// UUIDs that keep the golden texts stable.
UUID fixedID(int group, int i) { return *UUID::Parse(fmt::format("{:08x}-0000-4000-8000-{:012x}", group, i)); }

// A composite region of n upstreams over fake backends, and a bucket on it.
struct compositeSetup {
  compositeSetup(int64_t data, int64_t parity, bool discard = false, const std::string& profile = "balanced") {
    // The first argument of fixedID tells the kinds of ID apart: 1 region, 2 bucket, 3 upstream
    // region, 4 simple region, 5 backend. An ID of 00000004-0000-4000-8000-000000000001 in a
    // failure message is thus the simple region of upstream 1.
    region.ID = fixedID(1, 0);
    region.Name = "composite";
    region.DataShards = data;
    region.ParityShards = parity;
    region.PerformanceProfile = profile;
    region.DiscardDataShards = discard;
    vb.ID = fixedID(2, 0);
    vb.Name = "photos";
    vb.VirtualRegionID = region.ID;
    // One upstream per stored shard, also when data shards are discarded: 4+2 makes six upstreams
    // either way.
    for (int64_t i = 0; i < data + parity; ++i) {
      auto ur = std::make_shared<conf::UpstreamRegion>();
      ur->ID = fixedID(3, static_cast<int>(i));
      ur->Name = fmt::format("upstream-{}", i);
      region.UpstreamRegions.push_back(ur);
      // The ID of this region, not that of the upstream region, is the key under which upload IDs
      // and part ETags list the upstream.
      auto simple = std::make_shared<conf::VirtualRegion>();
      simple->ID = fixedID(4, static_cast<int>(i));
      simple->Name = fmt::format("simple-{}", i);
      simple->DataShards = 1;
      simple->UpstreamRegions = {ur};
      auto fake = std::make_shared<fakeUpstream>();
      fake->name = fmt::format("u{}", i);
      fakes.push_back(fake);
      ups.push_back(upstreamInfo{.client = fake,
                                 .simpleRegion = simple,
                                 .provider = "fs",
                                 .backendID = fixedID(5, static_cast<int>(i)).String()});
      // Bucket names differ from upstream to upstream, so a shard sent to the wrong one lands
      // under a key that objectOn does not find.
      auto ub = std::make_shared<conf::UpstreamBucket>();
      ub->Name = fmt::format("photos-{}", i);
      ub->VirtualRegionID = region.ID;
      ub->UpstreamRegionID = ur->ID;
      vb.UpstreamBuckets.push_back(ub);
    }
    // The router gets its own copy of the region, so changing the region member after construction
    // does not reach it.
    router = std::make_shared<compositeBackendRouter>(ups, std::make_shared<conf::VirtualRegion>(region));
  }
  // The body runs before the members are destroyed, so late tasks still find the fakes and the
  // router in place. The wait is bounded at 5000 rounds of 2 ms, about ten seconds; a gate left
  // closed shows up as that delay and then a failure.
  ~compositeSetup() {
    // Tasks that outlived their call must all end: none may be left behind.
    for (int i = 0; i < 5000 && tarnel::LiveWorkers() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(tarnel::LiveWorkers(), 0) << "a task was left running";
  }

  std::string key(size_t i) const { return ups[i].simpleRegion->ID.String(); }
  std::string objectOn(size_t i, const std::string& name) {
    return fakes[i]->object(fmt::format("photos-{}/{}", i, name));
  }

  // A new instance for a write.
  static cmd::ObjectOptions writeOptions() {
    // Both are shared pointers, so what the router records through them during a call is visible
    // to the test that kept the options.
    cmd::ObjectOptions opts{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(),
                            .Rollbacks = std::make_shared<cmd::Rollbacker>()};
    opts.ActiveSegment->ID = "instance-1";
    return opts;
  }

  // Hands back the options of the write with the shard records the router filled in, ready for
  // read or DeleteObject. If the write fails, the router's error comes back and the options are
  // lost, so tests that need them afterwards call PutObject directly.
  Result<cmd::ObjectOptions> put(const std::string& name, const std::string& data) {
    cmd::ObjectOptions opts = writeOptions();
    Upload up(data);
    VORERERO_TRY(cmd::ObjectInfo ignored, router->PutObject(ctx, vb, name, *up, opts));
    (void)ignored;
    // The size of the whole data, not of a shard. It is set here, after the write, and the
    // multipart test has to do the same by hand before it reads.
    opts.ActiveSegment->Segment =
        std::make_shared<objectregistry::Segment>(objectregistry::Segment{.Size = static_cast<int64_t>(data.size())});
    return opts;
  }

  Result<std::string> read(const cmd::ObjectOptions& opts, const cmd::HTTPRangeSpec* rs = nullptr) {
    // The object name is wrong on purpose: the data can only be found if the router takes the
    // upstream key from the shard records in opts.
    VORERERO_TRY(auto reader, router->GetObjectNInfo(ctx, vb, "ignored", rs, {}, cmd::readLock, opts));
    // Kept as a Result, so an error in the middle of the stream reaches the caller, and the reader
    // is closed in that case too.
    auto data = io::ReadAll(*reader);
    (void)reader->Close();
    return data;
  }

  Context ctx = Context::Background();
  conf::VirtualRegion region;
  conf::VirtualBucket vb;
  // Index i means the same upstream in fakes, ups, region.UpstreamRegions and vb.UpstreamBuckets.
  std::vector<std::shared_ptr<fakeUpstream>> fakes;
  std::vector<upstreamInfo> ups;
  std::shared_ptr<compositeBackendRouter> router;
};

// Bytes without a pattern the coder could pass by chance.
std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  // The low bit is forced on because a state of zero would stay zero through every shift and xor
  // below, giving a string of zero bytes.
  uint64_t x = random::Uint64() | 1;
  for (size_t i = 0; i < n; i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last word is cut to what is left: for n = 10 the second round starts at 8 and copies 2
    // bytes.
    std::memcpy(s.data() + i, &x, std::min(sizeof x, n - i));
  }
  return s;
}

// The stripe of the coder a region uses for size bytes.
int64_t stripeOf(const compositeSetup& s, int64_t size) {
  // Fixed to the balanced profile, so the result fits only setups that keep the default profile.
  auto coder = tarnel::NewCoderWithSize(
      tarnel::plugins::KolviPlugin(s.region.DataShards, s.region.ParityShards, kolvi::Profile::kBalanced), size,
      s.region.DiscardDataShards);
  // Not an ASSERT, because those need a function that returns void.
  EXPECT_TRUE(coder);
  // Aligning a single byte gives the smallest shard part the coder works with; multiplied by the
  // data shards it is the amount of caller data in one stripe.
  return coder->AlignShardPartSize(1) * s.region.DataShards;
}

// data + parity is the number of upstreams, and parity is also how many of them may fail before a
// read is refused.
struct layout {
  std::string name;
  int64_t data, parity;
  // With this set the stored shards are numbered from data upwards, so 4+2 stores indexes 4 to 9
  // and not 0 to 5.
  bool discard;
};
const layout kLayouts[] = {
    {"replication 1+2", 1, 2, false},
    {"erasure 2+1", 2, 1, false},
    {"erasure 4+2 discarding data shards", 4, 2, true},
};

TEST(CompositeRouter, WritesAndReadsBackEveryLayoutSizeAndRange) {
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    compositeSetup s(l.data, l.parity, l.discard);
    const int64_t stripe = stripeOf(s, 1 << 20);
    // No data, one byte, one byte to either side of a stripe boundary and the boundary itself,
    // then many stripes: the sizes where padding and shard lengths change.
    for (int64_t size : {int64_t{0}, int64_t{1}, stripe - 1, stripe, stripe + 1, int64_t{3} << 20}) {
      SCOPED_TRACE(size);
      const std::string data = randomBytes(static_cast<size_t>(size));
      auto opts = s.put("obj", data);
      ASSERT_TRUE(opts) << opts.error().Message();
      const objectregistry::SegmentInstance& inst = *opts->ActiveSegment;
      EXPECT_EQ(inst.VirtualRegionID, s.region.ID);
      ASSERT_TRUE(inst.Config.Tarnel);
      // Empty data is never encoded, so its record carries no coder. The shards are still listed,
      // each of size 0.
      EXPECT_EQ(inst.Config.Tarnel->Coder.empty(), size == 0);
      ASSERT_EQ(inst.Shards.size(), s.ups.size());
      std::vector<int64_t> sizes(s.ups.size(), 0);
      if (size > 0) {
        // The expected sizes come from the recorded metadata, which also shows that the record
        // alone is enough to rebuild the coder.
        auto coder = tarnel::NewCoderFromMetadata(inst.Config.Tarnel->Coder);
        ASSERT_TRUE(coder);
        sizes = coder->ShardSizes(size);
      }
      for (size_t i = 0; i < s.ups.size(); ++i) {
        const objectregistry::SegmentShard& sh = inst.Shards[i];
        EXPECT_EQ(sh.ShardIndex, (l.discard ? l.data : 0) + static_cast<int64_t>(i));
        EXPECT_EQ(sh.Size, sizes[i]);
        EXPECT_EQ(sh.UpstreamRegionID, s.region.UpstreamRegions[i]->ID);
        EXPECT_EQ(sh.BackendBucket, fmt::format("photos-{}", i));
        EXPECT_EQ(sh.BackendKey, "obj");
        EXPECT_EQ(sh.SegmentInstanceID, "instance-1");
        // Compares the record with the bytes the upstream really holds, so a wrong size cannot
        // pass by being wrong in the record alone.
        EXPECT_EQ(static_cast<int64_t>(s.objectOn(i, "obj").size()), sizes[i]);
        if (l.data == 1) {
          EXPECT_EQ(s.objectOn(i, "obj"), data) << "a replica is a whole copy";
        }
      }
      auto whole = s.read(*opts);
      ASSERT_TRUE(whole) << whole.error().Message();
      // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of random bytes.
      EXPECT_TRUE(*whole == data);
      // Empty data has no last byte: last would be -1 and the ranges below would make no sense.
      if (size == 0) continue;

      // rs is the request, with an inclusive End; start and end are the expected bytes as a
      // half-open interval.
      struct rangeCase {
        cmd::HTTPRangeSpec rs;
        int64_t start, end;
      };
      const int64_t last = size - 1;
      // For a size of 10, last is 9 and the cases expect bytes 0 to 1, 4 to 10, 3 to 10, 9 to 10
      // and 0 to 10. An End of -1 means up to the end, a suffix range carries its length as a
      // negative Start, and a suffix longer than the data gives all of it.
      const rangeCase ranges[] = {
          {{.IsSuffixLength = false, .Start = 0, .End = 0}, 0, 1},
          {{.IsSuffixLength = false, .Start = last / 2, .End = last}, last / 2, size},
          {{.IsSuffixLength = false, .Start = last / 3, .End = -1}, last / 3, size},
          {{.IsSuffixLength = true, .Start = -1, .End = -1}, size - 1, size},
          {{.IsSuffixLength = true, .Start = -(size + 10), .End = -1}, 0, size},
      };
      for (const rangeCase& r : ranges) {
        SCOPED_TRACE(fmt::format("range {} {} suffix {}", r.rs.Start, r.rs.End, r.rs.IsSuffixLength));
        auto got = s.read(*opts, &r.rs);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_TRUE(*got == data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.end - r.start)));
      }
    }
  }
}

TEST(CompositeRouter, ARangedReadAsksEachUpstreamOnlyForItsStripes) {
  compositeSetup s(2, 1);
  const std::string data = randomBytes(size_t{4} << 20);
  auto opts = s.put("big", data);
  ASSERT_TRUE(opts) << opts.error().Message();
  // End is inclusive, so this asks for 100 bytes.
  const cmd::HTTPRangeSpec rs{.IsSuffixLength = false, .Start = 1 << 20, .End = (1 << 20) + 99};
  auto got = s.read(*opts, &rs);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data.substr(1 << 20, 100));
  for (auto& f : s.fakes) {
    // The log is read under the lock because a shard read on another thread may still add to it.
    std::lock_guard lock(f->mu);
    // With 2+1 each shard holds about half of the 4 MiB, so a request for a whole shard would
    // break this bound, while the stripes around 100 bytes stay far below it.
    for (const cmd::HTTPRangeSpec& r : f->ranges) EXPECT_LT(r.End - r.Start, int64_t{1} << 20);
  }
}

TEST(CompositeRouter, DegradedReads) {
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    compositeSetup s(l.data, l.parity, l.discard);
    const std::string data = randomBytes(size_t{1} << 20);
    auto opts = s.put("obj", data);
    ASSERT_TRUE(opts) << opts.error().Message();
    // M upstreams down: any K shards rebuild the data.
    for (int64_t i = 0; i < l.parity; ++i) {
      // Leaves just enough shards in each layout: 1+2 keeps one of three, 2+1 keeps two of three
      // and 4+2 keeps four of six.
      s.fakes[static_cast<size_t>(i)]->setFault("GetObjectNInfo", {.err = errors::New("backend down")});
    }
    auto got = s.read(*opts);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == data);
    // One more: the read fails before it starts, naming an upstream error.
    s.fakes[static_cast<size_t>(l.parity)]->setFault("GetObjectNInfo", {.err = errors::New("backend down")});
    // Calls the router directly and not through read, because the failure has to come from
    // GetObjectNInfo itself. An error found only while reading the stream would be too late for a
    // caller that has already begun its answer.
    auto refused = s.router->GetObjectNInfo(s.ctx, s.vb, "obj", nullptr, {}, cmd::readLock, *opts);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("backend down"), std::string::npos) << refused.error().Message();
  }
}

TEST(CompositeRouter, AShardReadThatFaultsCountsAsMissing) {
  compositeSetup s(2, 1);
  const std::string data = randomBytes(size_t{1} << 20);
  auto opts = s.put("obj", data);
  ASSERT_TRUE(opts) << opts.error().Message();
  // The fake throws here where the test above returns an error. The exception has to be caught in
  // the shard's task and counted as a lost shard, which 2+1 can bear once.
  s.fakes[2]->setFault("GetObjectNInfo", {.raise = true});
  auto got = s.read(*opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data);
  // Too few left: the read is refused, not awaited for ever. The deadline
  // only keeps a fault from hanging the suite.
  s.fakes[1]->setFault("GetObjectNInfo", {.raise = true});
  auto [ctx, cancel] = Context::WithTimeout(s.ctx, std::chrono::seconds(60));
  auto refused = s.router->GetObjectNInfo(ctx, s.vb, "obj", nullptr, {}, cmd::readLock, *opts);
  cancel();
  ASSERT_FALSE(refused);
  // Two of the three upstreams throw by now, which leaves one shard where two are needed.
  EXPECT_NE(refused.error().Message().find("only 1 of 3 shards readable"), std::string::npos)
      << refused.error().Message();
}

TEST(CompositeRouter, AReadKeepsItsShardRecordsWhenTheCallerChangesItsInstance) {
  compositeSetup s(1, 2);
  const std::string data = randomBytes(100'000);
  auto opts = s.put("obj", data);
  ASSERT_TRUE(opts) << opts.error().Message();
  auto slow = std::make_shared<gate>();
  // No error is set, so this read succeeds in the end, but only after the gate opens.
  s.fakes[2]->setFault("GetObjectNInfo", {.wait = slow});
  auto reader = s.router->GetObjectNInfo(s.ctx, s.vb, "obj", nullptr, {}, cmd::readLock, *opts);
  // Returns while upstream 2 is still held, because a single copy is enough for a 1+2 layout.
  ASSERT_TRUE(reader) << reader.error().Message();
  // The slow read is still to use its record (under AddressSanitizer a
  // freed one is reported).
  opts->ActiveSegment->Shards.clear();
  // clear keeps the vector's storage; this asks for it to be released, so that a task still
  // pointing into the old records would touch freed memory.
  opts->ActiveSegment->Shards.shrink_to_fit();
  auto got = io::ReadAll(**reader);
  (void)(*reader)->Close();
  // Opened after the records are gone, so the slow read goes on without them, and before the
  // checks, since an ASSERT that returned with the gate closed would leave its task waiting.
  slow->open();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data);
}

TEST(CompositeRouter, DataOfUnknownSizeIsRefused) {
  compositeSetup s(2, 1);
  // The upload is given a coder, so the refused part below cannot be put down to a missing one.
  auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {.CoderDataSize = 1000});
  ASSERT_TRUE(id);
  struct call {
    // Doubles as the operation name the fakes log, so it has to match the string passed to enter.
    std::string name;
    std::function<Error(cmd::PutObjReader&)> write;
  };
  const call calls[] = {
      {"PutObject",
       [&](cmd::PutObjReader& r) {
         auto put = s.router->PutObject(s.ctx, s.vb, "obj", r, compositeSetup::writeOptions());
         return put ? Error() : put.error();
       }},
      {"PutObjectPart",
       [&](cmd::PutObjReader& r) {
         auto part = s.router->PutObjectPart(s.ctx, s.vb, "big", *id, 1, r, {});
         return part ? Error() : part.error();
       }},
  };
  for (const call& c : calls) {
    SCOPED_TRACE(c.name);
    io::StringReader src("some bytes");
    // The size and the last argument are both -1, for a length that is not known in advance,
    // although the stream does hold bytes.
    auto verified = hash::Reader::New(src, -1, "", "", -1);
    ASSERT_TRUE(verified);
    cmd::PutObjReader data = cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*verified)), nullptr, "");
    // True means that an error came back.
    EXPECT_TRUE(c.write(data)) << "stored as if it were empty";
    for (auto& f : s.fakes) EXPECT_EQ(f->count(c.name), 0U);
  }
}

TEST(CompositeRouter, ConfigurationRecordedForEachDispersal) {
  {
    compositeSetup s(1, 2);
    auto opts = s.put("empty", "");
    ASSERT_TRUE(opts) << opts.error().Message();
    EXPECT_EQ(opts->ActiveSegment->Config.Dispersal, objectregistry::DispersalMethod::Replication);
    // With replication K is 1 and M counts all three copies, whereas the 2+1 case below records
    // only its one parity shard as M. Coder is empty because there was no data to encode.
    EXPECT_EQ(*opts->ActiveSegment->Config.Tarnel,
              (objectregistry::TarnelConfig{.K = 1, .M = 3, .Profile = 0, .DiscardDataShards = false, .Coder = ""}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.objectOn(i, "empty"), "") << "an empty shard object on each";
  }
  {
    compositeSetup s(2, 1);
    auto opts = s.put("x", "abc");
    ASSERT_TRUE(opts) << opts.error().Message();
    EXPECT_EQ(opts->ActiveSegment->Config.Dispersal, objectregistry::DispersalMethod::Kolvi);
    const objectregistry::TarnelConfig& t = *opts->ActiveSegment->Config.Tarnel;
    EXPECT_EQ(std::tie(t.K, t.M, t.Profile, t.DiscardDataShards), std::make_tuple(2, 1, 3, false));
  }
  // Setups that can be built but not written to: the router reports the bad configuration at the
  // first write, with exactly this error.
  struct refusal {
    std::string name;
    int64_t data, parity;
    std::string profile;
    Error want;
  };
  const refusal refusals[] = {
      {"unknown profile", 2, 1, "fastest", errInvalidPerformanceProfile},
      {"no data shards", 0, 2, "balanced", errInvalidDispersalType},
      {"a singleton", 1, 0, "balanced", errInvalidDispersalType},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    compositeSetup s(r.data, r.parity, false, r.profile);
    auto put = s.put("x", "abc");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), r.want);
    for (auto& f : s.fakes) EXPECT_EQ(f->count("PutObject"), 0U) << "refused before any upload";
  }
  compositeSetup s(1, 2);
  Upload up("abc");
  // Default options have no ActiveSegment, and the write must end in an error instead of storing
  // shards that nobody could find again.
  auto none = s.router->PutObject(s.ctx, s.vb, "x", *up, {});
  ASSERT_FALSE(none) << "no instance to record the shards in";
}

TEST(CompositeRouter, PutWaitsForEveryReportAndKeepsTheLastFailure) {
  compositeSetup s(2, 1);
  auto late = std::make_shared<gate>();
  // Upstream 0 fails without reading its stream; upstream 1 can store its
  // whole shard only once that stream was closed (after 0's report), and
  // only then does upstream 2, which has read everything, fail too.
  s.fakes[0]->setFault("PutObject", {.err = errors::New("first failure")});
  s.fakes[2]->setFault("PutObject", {.err = errors::New("last failure"), .wait = late, .readFirst = true});
  // Needs a thread of its own because put does not return before upstream 2 has reported. After
  // 10000 rounds, about ten seconds, the gate opens anyway, so a regression fails the checks and
  // does not hang.
  std::thread opener([&] {
    for (int i = 0; i < 10000 && s.fakes[1]->objectCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    late->open();
  });
  auto put = s.put("obj", randomBytes(size_t{2} << 20));
  // Joined before the first ASSERT: returning with a joinable std::thread would terminate the
  // whole program.
  opener.join();
  ASSERT_FALSE(put);
  // The error kept is that of the report that came in last, not of the first one nor of the lowest
  // index.
  EXPECT_EQ(put.error().Message(), "last failure");
  EXPECT_EQ(s.fakes[1]->objectCount(), 1U) << "the healthy upstream got its whole shard";
}

TEST(CompositeRouter, AFailedWriteIsTakenBackThroughItsRollbacks) {
  compositeSetup s(1, 2);
  s.fakes[1]->setFault("PutObject", {.err = errors::New("disk full")});
  cmd::ObjectOptions opts = compositeSetup::writeOptions();
  Upload up(randomBytes(1000));
  ASSERT_FALSE(s.router->PutObject(s.ctx, s.vb, "obj", *up, opts));
  // The two good copies are still there after the failed write. PutObject leaves their removal to
  // the caller's Rollbacks, so a caller that drops those without running them leaves the copies
  // upstream.
  EXPECT_EQ(s.fakes[0]->objectCount() + s.fakes[2]->objectCount(), 2U);
  (void)opts.Rollbacks->Rollback();
  EXPECT_EQ(s.fakes[0]->objectCount() + s.fakes[2]->objectCount(), 0U);
}

TEST(CompositeRouter, FirstFailureRuleReturnsWithoutWaitingForSlowUpstreams) {
  compositeSetup s(1, 2);
  auto slow = std::make_shared<gate>();
  s.fakes[0]->setFault("MakeBucket", {.wait = slow});
  s.fakes[1]->setFault("MakeBucket", {.err = errors::New("bucket exists elsewhere")});
  // Here the first error ends the call, while PutObject waits for all reports. If this one waited
  // too, the test would hang, since the gate opens only after the return.
  const Error err = s.router->MakeBucket(s.ctx, s.vb);
  EXPECT_EQ(err.Message(), "bucket exists elsewhere");
  slow->open();  // the late task runs on to its end (checked at teardown)
}

TEST(CompositeRouter, AFaultingTaskLeavesTooFewReports) {
  compositeSetup s(2, 1);
  // A task that throws delivers no report at all, so two reports arrive where three are expected
  // and the call fails on the count, not with the exception's text.
  s.fakes[1]->setFault("DeleteBucket", {.raise = true});
  EXPECT_EQ(s.router->DeleteBucket(s.ctx, s.vb), errInvalidNumberOfBackends);
  // The fault on upstream 1 does not keep the other two from being asked.
  EXPECT_EQ(s.fakes[0]->count("DeleteBucket") + s.fakes[2]->count("DeleteBucket"), 2U);
}

TEST(CompositeRouter, DeleteRemovesEveryShardAndNeedsOneOnEachRegion) {
  compositeSetup s(2, 1);
  auto opts = s.put("obj", "some bytes");
  ASSERT_TRUE(opts) << opts.error().Message();
  ASSERT_TRUE(s.router->DeleteObject(s.ctx, s.vb, "obj", *opts));
  for (auto& f : s.fakes) EXPECT_EQ(f->objectCount(), 0U);

  // Takes away the record for upstream 2. The delete must then be refused, since that region's
  // shard could not be named.
  opts->ActiveSegment->Shards.pop_back();
  auto missing = s.router->DeleteObject(s.ctx, s.vb, "obj", *opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errBackendHasNoMatchingRegion);
}

TEST(CompositeRouter, BucketOperationsAndQueries) {
  compositeSetup s(1, 2);
  // ASSERT_FALSE on an Error means that the call succeeded.
  ASSERT_FALSE(s.router->MakeBucket(s.ctx, s.vb));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(s.fakes[i]->buckets.contains(fmt::format("photos-{}", i)));
  // The location is the name of the region, whatever bucket is asked about.
  EXPECT_EQ(s.router->GetBucketLocation(s.ctx, "anything").value(), "composite");
  EXPECT_EQ(s.router->Regions(), std::vector<std::string>{s.region.ID.String()});
  EXPECT_EQ(s.router->UpstreamBackends().size(), 3U);
  // errors::As looks for the type within the error, so the check does not depend on the message.
  auto isNI = [](const Error& e) { return errors::As<cmd::NotImplemented>(e) != nullptr; };
  EXPECT_TRUE(isNI(s.router->ListObjects(s.ctx, s.vb, "", "", "", 10).error()));
  EXPECT_TRUE(isNI(s.router->GetObjectInfo(s.ctx, s.vb, "x", {}).error()));
  EXPECT_TRUE(isNI(s.router->ListObjectParts(s.ctx, s.vb, "x", "u", 0, 10, {}).error()));
  for (auto& f : s.fakes) EXPECT_EQ(f->count("GetObjectNInfo"), 0U);

  // A copy, so dropping its last upstream bucket leaves s.vb whole for the checks that follow. The
  // region then has an upstream without a bucket name.
  conf::VirtualBucket foreign = s.vb;
  foreign.UpstreamBuckets.pop_back();
  const Error err = s.router->MakeBucket(s.ctx, foreign);
  EXPECT_TRUE(errors::Is(err, conf::ErrUpstreamBucketNameMissing)) << err.Message();

  // With no upstreams there is nothing to wait for, and both calls have to succeed at once.
  compositeBackendRouter empty({}, std::make_shared<conf::VirtualRegion>(s.region));
  EXPECT_FALSE(empty.MakeBucket(s.ctx, s.vb));
  EXPECT_FALSE(empty.Shutdown(s.ctx));
}

// A caller's stream that blocks in one read until released, and notes a
// read that comes after the write returned.
class heldStream final : public io::Reader {
 public:
  // holdAt is a number of bytes: the first Read that starts at or beyond that position blocks, and
  // later ones do not.
  heldStream(std::string data, size_t holdAt) : data_(std::move(data)), holdAt_(holdAt) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Checked on entry and again before leaving, so it catches a read that starts after the write
    // returned as well as one that was under way when it did.
    if (returned.load()) lateRead.store(true);
    if (pos_ >= holdAt_ && !held_) {
      held_ = true;
      // Opened before the wait, so the test knows for certain that a reader is inside the stream
      // when it cancels.
      inHold.open();
      release.wait();
    }
    // Once all data has been handed out this is 0, which ends the stream.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (returned.load()) lateRead.store(true);
    return n;
  }

  // The stream opens inHold and the test waits for it; release goes the other way.
  gate inHold, release;
  // Atomic, because returned is set by the thread that called the write while the encoder may be
  // reading on another.
  std::atomic<bool> returned{false}, lateRead{false};

 private:
  std::string data_;
  size_t holdAt_;
  size_t pos_ = 0;
  bool held_ = false;
};

TEST(CompositeRouter, ACancelledWriteReturnsOnlyOnceTheEncoderStoppedReading) {
  compositeSetup s(2, 1);
  const size_t size = size_t{4} << 20;
  // Held at 2 MiB of 4, so the cancel arrives in the middle of the encoding with data still to
  // come.
  heldStream src(randomBytes(size), size / 2);
  auto verified = hash::Reader::New(src, static_cast<int64_t>(size), "", "", static_cast<int64_t>(size));
  ASSERT_TRUE(verified);
  cmd::PutObjReader data = cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*verified)), nullptr, "");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cmd::ObjectOptions opts = compositeSetup::writeOptions();
  // Begins as a success, so the check for failure passes only if the write stored an error here.
  // The writer thread assigns it, and it is read only after the join.
  Result<cmd::ObjectInfo> put = cmd::ObjectInfo{};
  std::thread writer([&] {
    put = s.router->PutObject(ctx, s.vb, "obj", data, opts);
    // Set straight after PutObject returns; any read that sees it is one the write should have
    // waited for.
    src.returned.store(true);
  });
  src.inHold.wait();
  cancel();
  // A write that returned now would leave the encoder inside src.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Until this point the encoder sits inside src, so a correct PutObject cannot have returned,
  // although its context is already cancelled.
  src.release.open();
  writer.join();
  ASSERT_FALSE(put);
  EXPECT_FALSE(src.lateRead.load()) << "the stream was read after the write returned";
}

TEST(CompositeRouter, AFrozenUpstreamEndsTheWriteAtTheCallersDeadline) {
  compositeSetup s(1, 2);
  auto thaw = std::make_shared<gate>();
  s.fakes[2]->setFault("PutObject", {.wait = thaw});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cmd::ObjectOptions opts = compositeSetup::writeOptions();
  Upload up(randomBytes(size_t{8} << 20));
  std::thread deadline([&] {
    // Cancels only once upstream 2 has been called, so the write is really under way. The wait is
    // bounded at about five seconds, and the cancel follows in any case.
    for (int i = 0; i < 5000 && s.fakes[2]->count("PutObject") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel();
  });
  auto put = s.router->PutObject(ctx, s.vb, "obj", *up, opts);
  deadline.join();
  ASSERT_FALSE(put);
  // The caller gets the context's own error while the upload on upstream 2 is still held;
  // cancelling does not wake that task.
  EXPECT_EQ(put.error(), ErrCanceled);
  // The late upload goes on to read its shard stream after PutObject has returned, so that stream
  // must live as long as the task and not just as long as the call.
  thaw->open();
}

// The golden texts of a 1+2 upload as its callers store them.
TEST(CompositeRouter, MultipartUploadIDAndPartETagTexts) {
  compositeSetup s(1, 2);
  cmd::ObjectOptions opts{.CoderDataSize = 100'000'000};
  auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", opts);
  ASSERT_TRUE(id) << id.error().Message();
  // Built apart from the router with the same parameters, so the two checks below tie the ID's
  // Coder text to the coder itself.
  auto coder =
      tarnel::NewCoderWithSize(tarnel::plugins::KolviPlugin(1, 2, kolvi::Profile::kBalanced), 100'000'000, false);
  ASSERT_TRUE(coder);
  EXPECT_EQ(encoding::Base64Encode(*coder->Metadata()), "EgVrb2x2aRoICAEQAhiAgAQ=") << "the coder of a 1+2 region";
  // Pins the order and the spelling of the fields. The keys are the simple regions' IDs in
  // ascending order, and each upstream's own upload ID stands beside its shard index.
  EXPECT_EQ(*id,
            R"({"ShardIndexes":{"00000004-0000-4000-8000-000000000000":0,"00000004-0000-4000-8000-000000000001":1,)"
            R"("00000004-0000-4000-8000-000000000002":2},"UpstreamUploadIDs":{)"
            R"("00000004-0000-4000-8000-000000000000":"upload-1-u0","00000004-0000-4000-8000-000000000001":)"
            R"("upload-1-u1","00000004-0000-4000-8000-000000000002":"upload-1-u2"},"TarnelConfig":{"K":1,"M":3,)"
            R"("Profile":0,"DiscardDataShards":false,"Coder":"EgVrb2x2aRoICAEQAhiAgAQ="}})");
  Upload part("part one");
  auto p = s.router->PutObjectPart(s.ctx, s.vb, "big", *id, 1, *part, {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(
      p->ETag,
      R"({"UpstreamETags":{"00000004-0000-4000-8000-000000000000":"u0-etag-1",)"
      R"("00000004-0000-4000-8000-000000000001":"u1-etag-1","00000004-0000-4000-8000-000000000002":"u2-etag-1"}})");
  // The size of the caller's data, the 8 characters of "part one", and not the 24 bytes the three
  // copies take up.
  EXPECT_EQ(p->Size, 8);

  // Without CoderDataSize the upload still starts, with a null coder in its ID. Such an upload can
  // take empty parts only.
  auto noCoder = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {});
  ASSERT_TRUE(noCoder);
  EXPECT_NE(noCoder->find(R"("Coder":null)"), std::string::npos) << *noCoder;
  Upload empty("");
  auto emptyPart = s.router->PutObjectPart(s.ctx, s.vb, "big", *noCoder, 1, *empty, {});
  ASSERT_TRUE(emptyPart) << emptyPart.error().Message();
  EXPECT_EQ(decodePartETag(emptyPart->ETag)->UpstreamETags.size(), 3U) << "an empty shard part on every upstream";
  auto noMetadata = s.router->PutObjectPart(s.ctx, s.vb, "big", *noCoder, 2, *part, {});
  EXPECT_FALSE(noMetadata) << "a part with data needs the upload's coder";
}

TEST(CompositeRouter, MultipartUploadStoresEachShardAsItsPartsSum) {
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    compositeSetup s(l.data, l.parity, l.discard);
    const int64_t total = int64_t{5} << 20;
    auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {.CoderDataSize = total});
    ASSERT_TRUE(id) << id.error().Message();
    auto decoded = decodeUploadID(*id);
    ASSERT_TRUE(decoded);
    // The coder comes out of the upload ID, since all parts of an upload have to be cut by the
    // same one.
    auto coder = tarnel::NewCoderFromMetadata(decoded->TarnelConfig.Coder);
    ASSERT_TRUE(coder);
    // A whole number of stripes, so each part but the last ends on a shard part boundary and the
    // parts' shards can simply be joined. If 2 MiB needs no rounding, the 5 MiB make three parts
    // for 1+2, two for 2+1 and one for 4+2.
    const int64_t partSize = coder->AlignShardPartSize(int64_t{2} << 20) * l.data;
    const std::string data = randomBytes(static_cast<size_t>(total));
    std::vector<cmd::CompletePart> parts;
    // Part numbers start at 1, and the last part takes what is left.
    for (int64_t off = 0, n = 1; off < total; off += partSize, ++n) {
      Upload up(data.substr(static_cast<size_t>(off), static_cast<size_t>(std::min(partSize, total - off))));
      auto p = s.router->PutObjectPart(s.ctx, s.vb, "big", *id, n, *up, {});
      ASSERT_TRUE(p) << p.error().Message();
      parts.push_back({.PartNumber = n, .ETag = p->ETag, .Size = p->Size, .UpstreamSize = 0});
    }
    cmd::ObjectOptions opts = compositeSetup::writeOptions();
    ASSERT_TRUE(s.router->CompleteMultipartUpload(s.ctx, s.vb, "big", *id, parts, opts));
    const objectregistry::SegmentInstance& inst = *opts.ActiveSegment;
    ASSERT_EQ(inst.Shards.size(), s.ups.size());
    for (size_t i = 0; i < s.ups.size(); ++i) {
      EXPECT_EQ(inst.Shards[i].ShardIndex, (l.discard ? l.data : 0) + static_cast<int64_t>(i));
      // Each fake joins its own parts on completion, so the recorded size has to be the sum of the
      // shard parts.
      EXPECT_EQ(inst.Shards[i].Size, static_cast<int64_t>(s.objectOn(i, "big").size()));
      if (l.data > 1) {
        EXPECT_LT(inst.Shards[i].Size, total) << "an erasure shard is not the whole data";
      }
    }
    opts.ActiveSegment->Segment = std::make_shared<objectregistry::Segment>(objectregistry::Segment{.Size = total});
    auto got = s.read(opts);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == data);
  }
}

TEST(CompositeRouter, MultipartFailuresLeaveNothingBehind) {
  {
    SCOPED_TRACE("an upload that one upstream refuses is aborted on the others");
    compositeSetup s(2, 1);
    s.fakes[1]->setFault("NewMultipartUpload", {.err = errors::New("quota")});
    auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {.CoderDataSize = 1000});
    ASSERT_FALSE(id);
    // The call may come back at the first refusal with the other upstreams' uploads still being
    // started or aborted, so they are counted only after the workers have ended.
    for (int i = 0; i < 5000 && tarnel::LiveWorkers() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& f : s.fakes) EXPECT_EQ(f->openUploads(), 0U);
  }
  {
    SCOPED_TRACE("a completion that fails on one upstream removes the others' objects");
    compositeSetup s(1, 2);
    auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {.CoderDataSize = 1000});
    ASSERT_TRUE(id);
    Upload up("abc");
    auto p = s.router->PutObjectPart(s.ctx, s.vb, "big", *id, 1, *up, {});
    ASSERT_TRUE(p);
    auto others = std::make_shared<gate>();
    // Held until the other two have stored their objects; otherwise the failure could come first
    // and there would be nothing to take back.
    s.fakes[2]->setFault("CompleteMultipartUpload", {.err = errors::New("completion lost"), .wait = others});
    std::thread opener([&] {
      for (int i = 0; i < 5000 && s.fakes[0]->objectCount() + s.fakes[1]->objectCount() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      others->open();
    });
    cmd::ObjectOptions opts = compositeSetup::writeOptions();
    auto done = s.router->CompleteMultipartUpload(
        s.ctx, s.vb, "big", *id, {{.PartNumber = 1, .ETag = p->ETag, .Size = 3, .UpstreamSize = 0}}, opts);
    opener.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "completion lost");
    // Rollback is not called here: by the time the call returns the router itself has removed the
    // completed objects, unlike after a failed PutObject.
    for (auto& f : s.fakes) EXPECT_EQ(f->objectCount(), 0U) << "no unrecorded object upstream";
  }
}

TEST(CompositeRouter, UploadIDsAndPartETagsAreCheckedBeforeUse) {
  compositeSetup s(2, 1);
  auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {.CoderDataSize = 1000});
  ASSERT_TRUE(id);
  const std::string k0 = s.key(0), k1 = s.key(1), k2 = s.key(2);
  auto withIndexes = [&](int a, int b, int c) {
    // Starts from the decoded valid ID, so the indexes are the only thing wrong with the result.
    multipartUploadID u = *decodeUploadID(*id);
    u.ShardIndexes = {{k0, a}, {k1, b}, {k2, c}};
    return *encodeUploadID(u);
  };
  multipartUploadID foreign = *decodeUploadID(*id);
  // No region in the setup has an ID of group 9, so this entry belongs to nobody.
  foreign.UpstreamUploadIDs[fixedID(9, 9).String()] = "x";
  multipartUploadID noUpstream = *decodeUploadID(*id);
  noUpstream.UpstreamUploadIDs.erase(k1);
  multipartUploadID otherCoder = *decodeUploadID(*id);
  // Only K changes, while the coder metadata still describes 2+1, so the two halves of the
  // configuration disagree.
  otherCoder.TarnelConfig.K = 3;
  struct badID {
    std::string name, id, wantPrefix;
  };
  // The prefixes show which check has to catch each case. A negative index is turned down as an
  // invalid ID like text that is not JSON, while 3, one past the last of three shards, and a
  // repeated index are found when the ID is compared with the regions.
  const badID cases[] = {
      {"not JSON", "upload-1", "invalid upload id"},
      {"an index out of range", withIndexes(0, 1, 3), "upload id gives region"},
      {"a negative index", withIndexes(0, -1, 2), "invalid upload id"},
      {"a repeated index", withIndexes(0, 1, 1), "upload id gives region"},
      {"a foreign region", *encodeUploadID(foreign), "upload id names region"},
      {"no upstream upload", *encodeUploadID(noUpstream), "no upstream upload ID exists for region " + k1},
      {"a coder of other shards", *encodeUploadID(otherCoder), "upload id's coder does not match"},
  };
  for (const badID& c : cases) {
    SCOPED_TRACE(c.name);
    Upload up("abc");
    auto p = s.router->PutObjectPart(s.ctx, s.vb, "big", c.id, 1, *up, {});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Message().starts_with(c.wantPrefix)) << p.error().Message();
  }
  EXPECT_EQ(s.fakes[1]->count("PutObjectPart"), 0U);

  Upload up("abc");
  // Part number 3 on its own: the error below must name the part by its number, not by its place
  // in the list.
  auto p = s.router->PutObjectPart(s.ctx, s.vb, "big", *id, 3, *up, {});
  ASSERT_TRUE(p);
  multipartETag partial = *decodePartETag(p->ETag);
  // The ETag stays well-formed but lacks one upstream's piece, which only completion can notice.
  partial.UpstreamETags.erase(k2);
  cmd::ObjectOptions opts = compositeSetup::writeOptions();
  auto done = s.router->CompleteMultipartUpload(
      s.ctx, s.vb, "big", *id, {{.PartNumber = 3, .ETag = *encodePartETag(partial), .Size = 3, .UpstreamSize = 0}},
      opts);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "missing part 3 for region " + k2);
}

TEST(CompositeRouter, AnUpstreamIDThatJSONCannotHoldFailsTheCall) {
  compositeSetup s(2, 1);
  // The byte 0xff never occurs in valid UTF-8, so no JSON string can carry this upstream's upload
  // ID.
  s.fakes[1]->name = "u\xff";  // in its upload ids and part ETags
  auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {.CoderDataSize = 1000});
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().Message().find("cannot encode the upload id"), std::string::npos) << id.error().Message();
  // All three upstreams have opened an upload by the time the encoding fails; the aborts may still
  // be running, so the workers are awaited first.
  for (int i = 0; i < 5000 && tarnel::LiveWorkers() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& f : s.fakes) EXPECT_EQ(f->openUploads(), 0U) << "no caller can name these uploads";
}

TEST(CompositeRouter, AFailedPartUploadLeavesNoEncoderBehind) {
  compositeSetup s(2, 1);
  auto id = s.router->NewMultipartUpload(s.ctx, s.vb, "big", {.CoderDataSize = int64_t{8} << 20});
  ASSERT_TRUE(id);
  // Upstream 0 refuses without reading, so the encoder is left with megabytes for a stream nobody
  // drains. It can end only if the router closes that stream.
  s.fakes[0]->setFault("PutObjectPart", {.err = errors::New("part refused")});
  Upload up(randomBytes(size_t{8} << 20));
  auto p = s.router->PutObjectPart(s.ctx, s.vb, "big", *id, 1, *up, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "part refused");
  // Teardown checks that every encoder and upload task has ended.
}

}  // namespace
}  // namespace vorerero::bridge::router
