// SPDX-License-Identifier: Apache-2.0
#include "base/json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace base {
namespace {

// Each step decodes one whole code point, so escape decisions see characters and not single bytes.
// An invalid byte costs one byte of input and is written as the UTF-8 form of U+FFFD. For example,
// "a\xFFb" becomes "a", the three bytes of U+FFFD, then "b".
void appendString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        const auto r = decodeRune(s);
        // Mapping an invalid sequence to 0xFFFD before the switch keeps a stray byte from ever
        // matching one of the escape cases.
        const char32_t c = r.valid ? r.rune : 0xFFFD;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            // These three cases and U+2028/U+2029 are escaped even though JSON allows them raw, so
            // the text can sit inside HTML.
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            case 0x2028:
                out += "\\u2028";
                break;
            case 0x2029:
                out += "\\u2029";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else if (r.valid)
                    out.append(s.substr(0, r.size));
                else
                    appendRune(out, 0xFFFD);
        }
        // r.size is at least 1 whenever s is non-empty, so the loop always advances.
        s.remove_prefix(r.size);
    }
    out += '"';
}

// Compact mode writes nothing here, so items are separated by a bare comma with no line breaks.
void newline(std::string& out, bool indent, int depth) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Recursive: depth is the nesting level of v. Children are written at depth + 1 and the closing
// bracket goes back to depth. For example, {"a":[1]} indented gives "a" at two spaces, 1 at four,
// "]" at two and "}" at column zero.
void appendValue(std::string& out, const Json& v, bool indent, int depth) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += fmt::format("{}", v.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += fmt::format("{}", v.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += fmt::format("{}", v.get<double>());
            return;
        case Json::value_t::string:
            appendString(out, v.get_ref<const std::string&>());
            return;
        // Binary values have no text form in this output and are written as null, like discarded
        // ones.
        case Json::value_t::binary:
            out += "null";
            return;
        case Json::value_t::array: {
            // Empty containers return here, so they print as [] and {} with no line break inside.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(out, indent, depth + 1);
                appendValue(out, item, indent, depth + 1);
            }
            newline(out, indent, depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // Json is ordered_json, so members come out in insertion order.
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                newline(out, indent, depth + 1);
                appendString(out, key);
                out += indent ? ": " : ":";
                appendValue(out, item, indent, depth + 1);
            }
            newline(out, indent, depth);
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string encodeJson(const Json& value, bool indent) {
    std::string out;
    appendValue(out, value, indent, 0);
    return out;
}

}  // namespace base
