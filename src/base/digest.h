// Digests and random ids (OpenSSL libcrypto): SHA-256 of bytes at once, or of
// a stream fed piece by piece; SHA-1 or SHA-256 of a stream; unguessable ids.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hex digits.
std::string hex_of(const Sha256Digest& digest);

// The digest written as 64 hex digits (either case), or nullopt.
std::optional<Sha256Digest> digest_of_hex(std::string_view hex);

// A digest of bytes that arrive in pieces. Throws std::runtime_error when
// libcrypto cannot start one.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void add(const void* data, std::size_t size);
    // The digest of everything added; the stream is spent afterwards.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// A SHA-1 or SHA-256 digest of bytes that arrive in pieces (for checksums
// that clients choose). Throws std::runtime_error when libcrypto fails.
enum class DigestAlgorithm { sha1, sha256 };
class DigestStream {
public:
    explicit DigestStream(DigestAlgorithm algorithm);
    ~DigestStream();
    DigestStream(DigestStream&&) noexcept;
    DigestStream& operator=(DigestStream&&) noexcept;

    void add(const void* data, std::size_t size);
    // The digest's bytes (20 or 32); the stream is spent afterwards.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// `bytes` random bytes from the system's CSPRNG, in lower-case hex.
// Throws std::runtime_error when none can be had.
std::string random_hex(std::size_t bytes);

// HMAC-SHA256 of `message` under `key`: the 32 raw bytes. Throws
// std::runtime_error when libcrypto fails.
std::string hmac_sha256(std::string_view key, std::string_view message);
