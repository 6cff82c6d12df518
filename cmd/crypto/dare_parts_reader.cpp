/*
 * Decrypts consecutive DARE streams as one plaintext by running a fresh decrypter for each part
 * over a length-limited view of the shared source. BuildDecrypter sets up the current part, and
 * Read serves from it until the buffer reaches the part's end. There Read checks that the stream
 * ends where its recorded size says, moves to the next part and calls BuildDecrypter again. The
 * factory must call it once first, because Read uses decrypter_ without checking it.
 */
#include "cmd/crypto/dare_parts_reader.h"

#include <optional>

#include "cmd/crypto/dare_size.h"

namespace vorerero::crypto {

namespace {

const vorerero::Error errNoSuchPart = errors::New("no such part of the encrypted object");

class darePartsReader final : public io::Reader {
 public:
  // With seq = 2 the source starts 2 packages into the part: 131072 plaintext and 131136 stored
  // bytes are already behind it.
  darePartsReader(io::Reader& stored, std::vector<DarePart> parts, size_t partIndex, uint32_t seq, DarePartKey keyFor)
      : stored_(stored),
        parts_(std::move(parts)),
        keyFor_(std::move(keyFor)),
        partIndex_(partIndex),
        startSeq_(seq),
        partDecRelOffset_(int64_t{seq} * kDAREPayloadSize),
        partEncRelOffset_(int64_t{seq} * kDAREPackageSize) {}

  // Opens the decrypter of the current part, from startSeq_ on.
  vorerero::Error BuildDecrypter() {
    const DarePart& part = parts_[partIndex_];
    VORERERO_TRY(dare::Key key, keyFor_(part.Number));
    // The old decrypter refers to *limit_, so it goes before limit_ is replaced.
    decrypter_.reset();
    // The decrypter never reads into the next part's stream.
    limit_.emplace(stored_, part.Size - partEncRelOffset_);
    VORERERO_TRY(decrypter_, dare::NewDecryptReader(*limit_, {.key = key, .sequenceNumber = startSeq_}));
    return {};
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty() || partIndex_ >= parts_.size()) return 0;
    VORERERO_TRY(int64_t partPlain, DAREDecryptedSize(parts_[partIndex_].Size));
    const int64_t remaining = partPlain - partDecRelOffset_;
    // A buffer exactly as long as the rest takes the path below, so the end of the stream is
    // checked before the part's last bytes are returned.
    if (static_cast<int64_t>(buf.size()) < remaining) {
      VORERERO_TRY(size_t n, decrypter_->Read(buf));
      // A 1.0 stream may end at any package: shorter than recorded is cut.
      if (n == 0) return Unexpected(io::ErrUnexpectedEOF);
      partDecRelOffset_ += static_cast<int64_t>(n);
      return n;
    }
    const auto rest = static_cast<size_t>(remaining);
    if (rest > 0) {
      VORERERO_TRY(size_t got, io::ReadFull(*decrypter_, buf.first(rest)));
      if (got < rest) return Unexpected(io::ErrUnexpectedEOF);
    }
    // The recorded size may end a 2.0 stream before its final package (a
    // longer stream cut at a package boundary): the stream must end here.
    char probe = 0;
    VORERERO_TRY(size_t extra, decrypter_->Read(std::span<char>(&probe, 1)));
    if (extra != 0) return Unexpected(dare::ErrUnexpectedData);
    // Only the first part read can start in its middle; later ones start at package 0.
    partEncRelOffset_ = 0;
    partDecRelOffset_ = 0;
    startSeq_ = 0;
    if (++partIndex_ == parts_.size()) return rest;
    VORERERO_RETURN_IF_ERROR(BuildDecrypter());
    // When the buffer ended with the part, the span is empty and this reads nothing.
    VORERERO_TRY(size_t n, decrypter_->Read(buf.subspan(rest)));
    partDecRelOffset_ += static_cast<int64_t>(n);
    return rest + n;
  }

 private:
  io::Reader& stored_;
  std::vector<DarePart> parts_;
  DarePartKey keyFor_;
  size_t partIndex_;
  uint32_t startSeq_;
  int64_t partDecRelOffset_;
  int64_t partEncRelOffset_;
  std::optional<io::LimitReader> limit_;
  std::unique_ptr<io::Reader> decrypter_;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> NewDarePartsReader(io::Reader& stored, std::vector<DarePart> parts,
                                                       int64_t partIndex, uint32_t seq, DarePartKey keyFor) {
  if (partIndex < 0 || static_cast<size_t>(partIndex) >= parts.size()) {
    return Unexpected(errNoSuchPart);
  }
  auto r = std::make_unique<darePartsReader>(stored, std::move(parts), static_cast<size_t>(partIndex), seq,
                                             std::move(keyFor));
  VORERERO_RETURN_IF_ERROR(r->BuildDecrypter());
  return r;
}

}  // namespace vorerero::crypto
