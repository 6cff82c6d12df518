// A second process on a store's root, for the tests of two processes:
//   vorerero_fs_peer ROOT BUCKET PREFIX COUNT
// opens the store, makes BUCKET (an existing one is fine), writes COUNT
// objects PREFIX/i and the key "shared", reads its own objects back and
// shuts the store down. Exit status 0 when all of it worked.
#include <cstdio>
#include <string>

#include "cmd/errors/object_api_errors.h"
#include "cmd/fs/fs_objects.h"
#include "pkg/hash/reader.h"

using namespace vorerero;
using namespace vorerero::cmd;

namespace {

bool put(fs::FSObjects& store, const std::string& bucket, const std::string& object, const std::string& data) {
  io::StringReader src(data);
  auto r = hash::Reader::New(src, static_cast<int64_t>(data.size()), "", "", static_cast<int64_t>(data.size()));
  if (!r) return false;
  auto reader = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*r)), nullptr, "");
  auto oi = store.PutObject(Context::Background(), bucket, object, reader, {});
  if (!oi) std::fprintf(stderr, "put %s: %s\n", object.c_str(), oi.error().Message().c_str());
  return oi.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT BUCKET PREFIX COUNT\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], bucket = argv[2], prefix = argv[3];
  const int count = std::stoi(argv[4]);
  const Context ctx = Context::Background();
  auto store = fs::NewFSObjectLayerPell(root, ctx, fs::FSOptions{.diskMount = true});
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    return 1;
  }
  Error made = (*store)->MakeBucketWithLocation(ctx, bucket, "");
  if (made && errors::As<BucketExists>(made) == nullptr) {
    std::fprintf(stderr, "make bucket: %s\n", made.Message().c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + "/" + std::to_string(i);
    if (!put(**store, bucket, name, name) || !put(**store, bucket, "shared", prefix)) return 1;
    io::StringWriter w;
    if (Error err = (*store)->GetObject(ctx, bucket, name, 0, -1, w, "", {}); err || w.str() != name) {
      std::fprintf(stderr, "read back %s: %s\n", name.c_str(), err.Message().c_str());
      return 1;
    }
  }
  if (Error err = (*store)->Shutdown(ctx)) {
    std::fprintf(stderr, "shutdown: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
