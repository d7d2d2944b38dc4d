// SHA-256 digests (OpenSSL libcrypto): of bytes at once, or of a stream fed
// piece by piece.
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
