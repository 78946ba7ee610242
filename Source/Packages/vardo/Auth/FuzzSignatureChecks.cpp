// Both signature checks on arbitrary host files, extents and "(signature)" entries, and the key blob
// parser on arbitrary bytes: nothing may read outside the file or crash, whatever the tables claim.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Source/Packages/vardo/Auth/internal/SigningKeys.h"
#include "Source/Packages/vardo/Auth/internal/StrongSignatureProvider.h"

namespace {

using namespace System_Vardo;

class FuzzSource : public ArchiveByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered) override {
    *delivered = 0;
    if (offset > size_) return false;
    std::size_t available =
        static_cast<std::size_t>(size_ - offset) < count ? static_cast<std::size_t>(size_ - offset) : count;
    std::memcpy(buffer, data_ + offset, available);
    *delivered = static_cast<std::uint32_t>(available);
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t ControlSize = 16;
  if (size < ControlSize) return 0;
  // The first bytes say where the archive and its "(signature)" lie; the rest is the host file.
  const ArchiveExtent extent{Load16(data), Load16(data) + std::uint64_t{Load16(data + 2)}};
  const SignatureFileEntry file{Load16(data + 4), Load16(data + 6), Load16(data + 8), Load32(data + 10)};
  const std::uint8_t modulusLength = data[14];
  FuzzSource source(data + ControlSize, size - ControlSize);

  CheckStrongSignature(source, extent, file, OpenSSLSignatureProvider(), BuiltInStrongKeyBlob().data(),
                       BuiltInStrongKeyBlob().size());
  const WeakKeyBytes& builtIn = BuiltInWeakKey();
  CheckWeakSignature(source, extent, builtIn.View(), nullptr);
  // A caller's key of any length, taken from the input.
  std::vector<std::uint8_t> modulus(data + ControlSize,
                                    data + ControlSize + std::min<std::size_t>(modulusLength, size - ControlSize));
  CheckWeakSignature(source, extent, {modulus.data(), modulus.size(), builtIn.exponent.data(), 4}, "text");

  RSAPublicKeyValue key;
  if (ParsePublicKeyBlob(data + ControlSize, size - ControlSize, &key)) {
    std::unique_ptr<StrongSignatureVerifier> verifier =
        OpenSSLSignatureProvider()->CreateVerifier(data + ControlSize, size - ControlSize);
    if (verifier != nullptr) verifier->VerifySignature(data, ControlSize);
  }
  return 0;
}
