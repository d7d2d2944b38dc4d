/*
 * Wraps libcrypto's digests, HMAC and random generator so that callers deal in strings, arrays and
 * exceptions. A stream owns one EVP context: the constructor starts the digest, add feeds it and
 * finish closes it, in that order. A libcrypto call that fails becomes a std::runtime_error, while
 * hex text that cannot be decoded is an ordinary nullopt.
 */
#include "digest.h"

#include "text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

// Keeps OpenSSL's types out of the header. EVP_MD_CTX_free accepts null, so a Context whose
// allocation failed can be destroyed as well.
struct Sha256Stream::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256Digest sha256(std::string_view bytes)
{
    Sha256Digest out{};
    unsigned int size = 0;
    // The size test makes sure the whole array was filled, not just part of it.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

namespace {

std::string hex_of_bytes(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: the byte 0x3A becomes "3a".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string hex_of(const Sha256Digest& digest)
{
    return hex_of_bytes(digest.data(), digest.size());
}

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>())
{
    context_->ctx = EVP_MD_CTX_new();
    // When this throws, the stream's own destructor does not run, but context_ is already built
    // and frees what was allocated.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed to start");
}

// Defaulted here because unique_ptr can delete a Context only where the type is complete. A
// moved-from stream holds a null context_: assign to it or destroy it, nothing else.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::add(const void* data, std::size_t size)
{
    // An empty piece is skipped, so `data` may be null when `size` is 0.
    if (size > 0 && EVP_DigestUpdate(context_->ctx, data, size) != 1)
        throw std::runtime_error("SHA-256 failed");
}

Sha256Digest Sha256Stream::finish()
{
    Sha256Digest out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out.data(), &size) != 1 || size != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

std::optional<Sha256Digest> digest_of_hex(std::string_view hex)
{
    Sha256Digest out{};
    // Checked first, so that the pairs 2 * i and 2 * i + 1 below stay inside the text.
    if (hex.size() != 2 * out.size())
        return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "3a" gives 3 * 16 + 10 = 58, which is 0x3A.
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return out;
}

struct DigestStream::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

DigestStream::DigestStream(DigestAlgorithm algorithm) : context_(std::make_unique<Context>())
{
    context_->ctx = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == DigestAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, md, nullptr) != 1)
        throw std::runtime_error("digest failed to start");
}

DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::add(const void* data, std::size_t size)
{
    if (size > 0 && EVP_DigestUpdate(context_->ctx, data, size) != 1)
        throw std::runtime_error("digest failed");
}

std::string DigestStream::finish()
{
    // Room for the largest digest libcrypto has; `size` then says how many bytes this algorithm
    // wrote.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out, &size) != 1)
        throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    // Two digits come out per byte, so 16 bytes make 32 characters; zero bytes make an empty
    // string without asking the generator.
    if (bytes > 0 && RAND_bytes(random.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes to be had");
    return hex_of_bytes(random.data(), random.size());
}

std::string hmac_sha256(std::string_view key, std::string_view message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size))
        throw std::runtime_error("HMAC-SHA256 failed");
    // Built with an explicit length, since raw digest bytes may include zeros.
    return std::string(reinterpret_cast<const char*>(out), size);
}
