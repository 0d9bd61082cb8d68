/*
 * Computes hexadecimal message digests through OpenSSL's EVP interface, over memory or a byte
 * range of a file. A Digest holds one context that Update feeds; FinishHex reads the result and
 * restarts it, so one object can serve several digests in a row. A Digest whose setup failed stays
 * inert and yields an empty string.
 */
#include "export/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestrel {

namespace {
EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
const EVP_MD* Md(const void* p) { return static_cast<const EVP_MD*>(p); }
}  // namespace

Digest::Digest(const std::string& name) {
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md) return;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return;
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return;
    }
    // Set only after the steps above succeeded, so a failure leaves ctx_ null, which Update, Reset
    // and FinishHex test.
    ctx_ = ctx;
    md_ = md;
}

Digest::~Digest() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Digest::Update(const void* data, std::size_t size) {
    if (ctx_ && size > 0) EVP_DigestUpdate(Ctx(ctx_), data, size);
}

void Digest::Reset() {
    if (ctx_) EVP_DigestInit_ex(Ctx(ctx_), Md(md_), nullptr);
}

std::string Digest::FinishHex() {
    if (!ctx_) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(Ctx(ctx_), out, &n);
    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * n, '0');
    for (unsigned i = 0; i < n; ++i) {
        // The high four bits come first: byte 0xA3 becomes "a3".
        hex[2 * i] = kHex[out[i] >> 4];
        hex[2 * i + 1] = kHex[out[i] & 15];
    }
    // A finalised context takes no more data until it is initialised again.
    Reset();
    return hex;
}

std::string Sha256Hex(const void* data, std::size_t size) {
    Digest d("sha256");
    d.Update(data, size);
    return d.FinishHex();
}

std::string Sha256Hex(const std::string& text) { return Sha256Hex(text.data(), text.size()); }

std::string Sha256OfFile(const std::string& path, std::uint64_t from, std::uint64_t to) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(1 << 20);
    Digest digest("sha256");
    bool ok = true;
    for (std::uint64_t at = from; at < to;) {
        const std::uint64_t left = to - at;
        const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        // A range of 2.5 MiB is read as 1, 1 and 0.5 MiB; after a short read, at moves only by
        // what arrived.
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Zero is the end of the file and keeps ok true, so the bytes read so far still give a
        // digest.
        if (n <= 0) break;
        digest.Update(buffer.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return ok ? digest.FinishHex() : std::string();
}

}  // namespace kestrel
