// Test support: standard base64, as clients encode HTTP Basic credentials.
#pragma once

#include <string>

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. A short
// last group is filled with zero bits and padded: "a" gives YQ==.
inline std::string base64(const std::string& in)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Without the cast, a byte from 0x80 up could be negative and spill its sign bits into the
        // other digits.
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[n & 63] : '=';
    }
    return out;
}
