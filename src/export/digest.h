// Message digests (SHA-256, SHA-512, MD5, ...) from libcrypto, fed piece by
// piece so a file is hashed while it is read or written, never in a second pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel {

class Digest {
public:
    // name: a libcrypto digest name ("sha256", "sha512", "md5"). ok() is false
    // for one libcrypto does not know.
    explicit Digest(const std::string& name = "sha256");
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    void Update(const void* data, std::size_t size);
    // Lower-case hexadecimal of the digest of everything fed since the last
    // Reset; starts the digest again.
    std::string FinishHex();
    void Reset();

private:
    void* ctx_ = nullptr;         // EVP_MD_CTX
    const void* md_ = nullptr;    // EVP_MD
};

// Lower-case hexadecimal SHA-256 of a piece of memory.
std::string Sha256Hex(const void* data, std::size_t size);
std::string Sha256Hex(const std::string& text);
// SHA-256 of the bytes [from, to) of a file or drive (to past its end: up to
// the end); "" when it cannot be read.
std::string Sha256OfFile(const std::string& path, std::uint64_t from = 0, std::uint64_t to = UINT64_MAX);

}  // namespace kestrel
