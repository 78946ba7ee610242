// libFuzzer target: patch parsing and apply on arbitrary bytes. The first byte picks how the rest is
// presented: as a whole patch; as the transform data of a well-formed new-style or legacy patch; as
// BSDIFF40 data behind a header assembled from the input's counts; or straight to BSDIFF40 and the
// run-length code. The assembled modes let a short run reach the transforms without first having to
// find the chunk layout and header fields. Bytes 1 and 2 give the target size.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Source/Packages/util/Patch/internal/PTC_Apply_BSDIff.h"
#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/util/Patch/PatchWriter.h"

namespace {

using namespace Kestrune::Patch;

constexpr std::uint32_t LargestTarget = 1 << 20;

const std::vector<std::uint8_t>& Source() {
  static const std::vector<std::uint8_t> source = [] {
    std::vector<std::uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
    return bytes;
  }();
  return source;
}

class MemoryStream final : public IStream {
 public:
  MemoryStream(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(static_cast<std::uint32_t>(size)) {}
  std::uint32_t GetSize() override { return size_; }
  bool Read(std::uint32_t offset, void* destination, std::uint32_t count) override {
    if (std::uint64_t{offset} + count > size_) return false;
    std::memcpy(destination, bytes_ + offset, count);
    return true;
  }

 private:
  const std::uint8_t* bytes_;
  std::uint32_t size_;
};

// Reads, inspects and applies a whole patch, and walks its chunks the ways delta files do.
void ParseAndApply(const std::uint8_t* bytes, std::size_t size) {
  NewStyleHeader header;
  ReadNewStyleHeader(bytes, static_cast<std::uint32_t>(size), &header);
  MemoryStream stream(bytes, size);
  MD5Chunk md5;
  FindPatchMD5Chunk(&stream, &md5);
  std::unique_ptr<Patch> patch = CreateFromBuffer(bytes, static_cast<std::uint32_t>(size));
  if (patch == nullptr) return;
  patch->GetSourceSize();
  patch->GetTransformType();
  patch->GetTypeName();
  patch->GetHeaderSize();
  std::uint32_t length;
  patch->GetTransformData(&length);
  const std::vector<std::uint8_t>& source = Source();
  std::string text;
  patch->VerifySource(source.data(), static_cast<std::uint32_t>(source.size()), &text);
  const std::uint32_t targetSize = patch->GetTargetSize();
  if (targetSize > LargestTarget) return;
  std::vector<std::uint8_t> target(targetSize);
  // Legacy patches insist on their own source size, so try that too (a prefix of a repeated source).
  patch->Apply(source.data(), static_cast<std::uint32_t>(source.size()), target.data(), targetSize);
  if (patch->GetSourceSize() <= LargestTarget) {
    std::vector<std::uint8_t> sized(patch->GetSourceSize());
    for (std::size_t i = 0; i < sized.size(); ++i) sized[i] = source[i % source.size()];
    patch->Apply(sized.data(), static_cast<std::uint32_t>(sized.size()), target.data(), targetSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0] % 7;
  const std::uint32_t targetSize = data[1] | std::uint32_t{data[2]} << 8;
  const std::vector<std::uint8_t> rest(data + 3, data + size);
  const std::vector<std::uint8_t>& source = Source();
  std::vector<std::uint8_t> target(targetSize);
  switch (mode) {
    case 0: ParseAndApply(data + 1, size - 1); break;
    case 1:
    case 2: {
      NewStyleHeader header{static_cast<std::uint32_t>(source.size()), targetSize, {}, {}};
      std::vector<std::uint8_t> patch;
      if (BuildNewStylePatch(header, mode == 1 ? TransformBsdiff : TransformPackedBsdiff, rest, &patch))
        ParseAndApply(patch.data(), patch.size());
      break;
    }
    case 3: {
      // A legacy header around the data, with the source's true CRC so that Apply gets to the transform;
      // the target size's low bit picks BSDP or BSD0.
      std::vector<std::uint8_t> patch{24, 0, 4, static_cast<std::uint8_t>(targetSize & 1 ? 2 : 4)};
      const std::uint32_t words[5] = {
          static_cast<std::uint32_t>(crc32(0, source.data(), static_cast<uInt>(source.size()))),
          static_cast<std::uint32_t>(source.size()), targetSize, 0, 0};
      for (const std::uint32_t word : words)
        for (int i = 0; i < 4; ++i) patch.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
      patch.insert(patch.end(), rest.begin(), rest.end());
      ParseAndApply(patch.data(), patch.size());
      break;
    }
    case 4:
      ApplyBsdiff40(rest.data(), static_cast<std::uint32_t>(rest.size()), source.data(),
                    static_cast<std::uint32_t>(source.size()), target.data(), targetSize);
      break;
    case 5: ExpandRunLength(rest.data(), static_cast<std::uint32_t>(rest.size()), target.data(), targetSize); break;
    case 6: {
      // rest[0] control entries and rest[1] diff bytes (both cut to what is there), then the blocks.
      if (rest.size() < 2) break;
      const std::uint32_t blocks = static_cast<std::uint32_t>(rest.size() - 2);
      const std::uint32_t controlLength = std::min<std::uint32_t>(rest[0] * BsdiffControlEntrySize, blocks);
      const std::uint32_t diffLength = std::min<std::uint32_t>(rest[1], blocks - controlLength);
      std::vector<std::uint8_t> bsdiff40{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
      for (const std::uint32_t field : {controlLength, diffLength, targetSize})
        for (int i = 0; i < 8; ++i) bsdiff40.push_back(i < 4 ? static_cast<std::uint8_t>(field >> (8 * i)) : 0);
      bsdiff40.insert(bsdiff40.end(), rest.begin() + 2, rest.end());
      ApplyBsdiff40(bsdiff40.data(), static_cast<std::uint32_t>(bsdiff40.size()), source.data(),
                    static_cast<std::uint32_t>(source.size()), target.data(), targetSize);
      std::vector<std::uint8_t> packed, patch;
      NewStyleHeader header{static_cast<std::uint32_t>(source.size()), targetSize, {}, {}};
      if (PackBsdiff40(bsdiff40, 0, &packed) && BuildNewStylePatch(header, TransformPackedBsdiff, packed, &patch))
        ParseAndApply(patch.data(), patch.size());
      break;
    }
  }
  return 0;
}
