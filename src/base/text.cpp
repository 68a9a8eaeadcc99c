// SPDX-License-Identifier: Apache-2.0
#include "base/text.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace base {

// The lead byte fixes the sequence length and its own payload bits, and each continuation byte
// adds six more bits. For example, E2 82 AC gives c = 0x2, then 0x82, then 0x20AC. That is at
// least min 0x800, so the result is U+20AC with size 3.
DecodedRune decodeRune(std::string_view s) noexcept {
    if (s.empty()) return {0xFFFD, 0, false};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte of 0xF8 or above cannot start a sequence.
        return {0xFFFD, 1, false};
    }
    if (s.size() < need) return {0xFFFD, 1, false};
    for (std::size_t i = 1; i < need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (below min), values past U+10FFFF and surrogates. Every failure
    // reports size 1, so callers resume at the next byte.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1, false};
    return {c, need, true};
}

// Writes c as one to four UTF-8 bytes, chosen by its range. For example, 0xFFFD becomes EF BF BD.
void appendRune(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space count as printable.
bool isPrint(char32_t c) {
    // The space is tested first because its category, Zs, falls to the default case below.
    // Controls, format characters and the other separators count as not printable.
    if (c == U' ') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

// ASCII is folded without calling the library. Other characters try the lower-case mapping first.
char32_t simpleFold(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    if (lower != c) return lower;
    // Characters such as U+017F (long s) only fold through their upper-case form.
    const auto upper = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(upper)));
}

}  // namespace

// Unlike the JSON writer, invalid bytes stay visible as \xNN escapes, one per byte, rather than
// being replaced. So "\xFF" gives "\xff". The reserve covers the two quotes plus the unescaped
// text.
std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        const auto r = decodeRune(s);
        if (!r.valid) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
            s.remove_prefix(1);
            continue;
        }
        const char32_t c = r.rune;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (isPrint(c)) {
                    out.append(s.substr(0, r.size));
                } else if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
                } else if (c < 0x10000) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
                }
        }
        s.remove_prefix(r.size);
    }
    out += '"';
    return out;
}

// The default case adds the run U+2000 through U+200A.
bool isSpace(char32_t c) noexcept {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Returns a view into s without copying. Each side stops at the first invalid sequence or
// non-space character.
std::string_view trimSpace(std::string_view s) noexcept {
    while (!s.empty()) {
        const auto r = decodeRune(s);
        if (!r.valid || !isSpace(r.rune)) break;
        s.remove_prefix(r.size);
    }
    while (!s.empty()) {
        // Step back to the start of the last sequence (at most four bytes).
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // Trimming stops if the last bytes are not one complete sequence ending exactly at the
        // end, so part of a character is never removed. For example, a trailing C2 A0 steps back
        // to C2 and decodes U+00A0 with size 2, which equals the remaining tail, so it is trimmed.
        const auto r = decodeRune(s.substr(start));
        if (!r.valid || r.size != s.size() - start || !isSpace(r.rune)) break;
        s.remove_suffix(r.size);
    }
    return s;
}

// Invalid bytes count as non-space and stay in their piece. For example, " a  b " gives "a" and
// "b".
std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool in = false;
    while (!s.empty()) {
        const auto r = decodeRune(s);
        if (r.valid && isSpace(r.rune)) {
            // cur is cleared after the move because a moved-from string has no guaranteed
            // contents.
            if (in) out.push_back(std::move(cur)), cur.clear();
            in = false;
        } else {
            cur.append(s.substr(0, r.size));
            in = true;
        }
        s.remove_prefix(r.size);
    }
    if (in) out.push_back(std::move(cur));
    return out;
}

// An empty separator splits into single bytes, not characters, so a multi-byte character lands in
// several pieces. With an empty text it gives no pieces.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        for (char ch : s) out.emplace_back(1, ch);
        return out;
    }
    std::size_t pos = 0;
    while (true) {
        const auto next = s.find(sep, pos);
        if (next == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, next - pos));
        // The search resumes after the separator. For example, "a,,b" gives "a", "", "b", and "a,"
        // ends with an empty piece.
        pos = next + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out += parts[i];
    }
    return out;
}

// Only A to Z change. All other bytes, including those of multi-byte characters, are copied
// unchanged.
std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

std::string toUpperASCII(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return out;
}

// Compares byte by byte after folding only ASCII letters. Different lengths fail at once.
bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The two sides may encode matching characters with different byte lengths, so each prefix is
// removed by its own size. The texts are equal only if both run out together.
bool equalFold(std::string_view a, std::string_view b) noexcept {
    while (!a.empty() && !b.empty()) {
        const auto ra = decodeRune(a);
        const auto rb = decodeRune(b);
        if (!ra.valid || !rb.valid) {
            // Invalid bytes only match the identical byte.
            if (ra.valid != rb.valid || a[0] != b[0]) return false;
        } else if (ra.rune != rb.rune && simpleFold(ra.rune) != simpleFold(rb.rune)) {
            return false;
        }
        a.remove_prefix(ra.size);
        b.remove_prefix(rb.size);
    }
    return a.empty() && b.empty();
}

bool validUTF8(std::string_view s) noexcept {
    while (!s.empty()) {
        const auto r = decodeRune(s);
        if (!r.valid) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

// Each invalid byte becomes its own U+FFFD, so two bad bytes in a row give two replacement
// characters.
std::string toValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto r = decodeRune(s);
        if (r.valid)
            out.append(s.substr(0, r.size));
        else
            appendRune(out, 0xFFFD);
        s.remove_prefix(r.size);
    }
    return out;
}

}  // namespace base
