// SPDX-License-Identifier: Apache-2.0
#include "base/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace base {
namespace {

// High nibble first: 0xAB gives "ab" or "AB", depending on digits.
std::string hexWith(ByteView data, const char* digits) {
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Returns -1 for any character that is not a hex digit, which hexDecode reports as an error.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string hexLower(ByteView data) {
    return hexWith(data, "0123456789abcdef");
}
std::string hexUpper(ByteView data) {
    return hexWith(data, "0123456789ABCDEF");
}

// Each pair of characters gives one byte, the first character supplying the high nibble.
Result<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        // The offset names the bad character itself: "0g" fails at offset 1.
        if (hi < 0 || lo < 0) return fail(fmt::format("encoding/hex: invalid byte at offset {}", hi < 0 ? i : i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string base64Encode(ByteView data) {
    std::string out;
    // Every started group of 3 bytes becomes 4 characters: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += kB64[v >> 6 & 63];
        out += kB64[v & 63];
    }
    // One leftover byte gives two symbols and "==", two give three symbols and "="; the single
    // byte 0x4D becomes "TQ==".
    if (const auto rest = data.size() - i; rest > 0) {
        std::uint32_t v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += rest == 2 ? kB64[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

// Decodes whole quanta into out (CR and LF skipped) until the text ends or breaks the rules. Returns
// the offset of the first offending byte (text.size() for an unfinished quantum), or npos when the
// text is valid. A padded quantum ends the data; leftover low bits are ignored, as lenient decoders do.
std::size_t decodeBase64Quanta(std::string_view text, Bytes& out) {
    // Three bytes per four characters is an upper bound, reserved up front.
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int n = 0;        // symbols in the current quantum
    int padding = 0;  // '=' seen in the current quantum
    bool finished = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (finished) return i;
        if (c == '=') {
            // Padding may only be the third or fourth symbol of a quantum.
            if (n < 2) return i;
            ++padding;
            if (++n == 4) {
                // Two pads leave 12 bits in acc, the top 8 being the byte; one pad leaves 18 bits,
                // giving two bytes. Example: "QQ==" holds 16 and 16, so acc is 1040 and 1040 >> 4
                // = 65.
                if (padding == 2) {
                    out.push_back(static_cast<std::uint8_t>(acc >> 4));
                } else {
                    out.push_back(static_cast<std::uint8_t>(acc >> 10));
                    out.push_back(static_cast<std::uint8_t>(acc >> 2));
                }
                finished = true;
            }
            continue;
        }
        const int v = b64Value(c);
        // A data symbol after a pad in the same quantum is an error at that symbol.
        if (v < 0 || padding > 0) return i;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        if (++n == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            n = 0;
        }
    }
    if (n != 0 && !finished) return text.size();
    return std::string_view::npos;
}

}  // namespace

Result<Bytes> base64Decode(std::string_view text) {
    Bytes out;
    if (const auto at = decodeBase64Quanta(text, out); at != std::string_view::npos)
        return fail(fmt::format("illegal base64 data at input byte {}", at));
    return out;
}

Bytes base64DecodePrefix(std::string_view text) {
    Bytes out;
    (void)decodeBase64Quanta(text, out);
    return out;
}

// One-shot OpenSSL digest written straight into the fixed-size array, whose size equals the digest
// length.
Sha1Digest sha1(ByteView data) {
    Sha1Digest d{};
    SHA1(data.data(), data.size(), d.data());
    return d;
}

Sha256Digest sha256(ByteView data) {
    Sha256Digest d{};
    SHA256(data.data(), data.size(), d.data());
    return d;
}

std::string sha256Hex(ByteView data) {
    return hexLower(sha256(data));
}

Result<Bytes> randomBytes(std::size_t n) {
    Bytes out(n);
    // For n = 0 the empty vector is returned without calling the generator; RAND_bytes returns 1
    // on success.
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        return fail("crypto/rand: the secure random source failed");
    return out;
}

}  // namespace base
