// SPDX-License-Identifier: Apache-2.0
#include "safefile/paths.h"

#include <vector>

namespace safefile {

// Walks the path one element at a time, using `parts` as a stack of kept elements. For example,
// relative "a/./b/../../../c" keeps a, pushes b, pops b, pops a, then keeps ".." because the stack
// is empty, giving "../c". A rooted "/a/../.." ends as "/".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." cancels the last real element. With nothing left to cancel, or only earlier
            // ".." elements, a relative path keeps it and a rooted path drops it.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out.append(parts[i]);
    }
    return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
    const auto slash = path.rfind('/');
    // The final slash is kept so that "/x" cleans to "/" rather than to an empty string. A bare
    // "x" passes an empty view and becomes ".".
    return cleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Both sides empty gives an empty string, not ".". A rooted `name` is not special: "a" and "/b"
// join to "a//b", which cleans to "a/b".
std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
    if (name.empty()) return cleanPath(dir);
    std::string joined(dir);
    joined += '/';
    joined.append(name);
    return cleanPath(joined);
}

}  // namespace safefile
