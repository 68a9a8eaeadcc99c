// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

// What a caller may need to react to, independent of the text. Kinds are looked up along the whole
// cause chain, so wrapping never hides them.
enum class ErrorKind {
    None,
    PasswordRequired,
    NotFound,
    AlreadyExists,
    DeadlineExceeded,
    Canceled,
    ConnectionRefused,
    Timeout,
    InvalidArgument,
    Unsupported,
    // A rename took effect but could not be flushed to disk: the new name holds the new content,
    // yet a crash may still undo it.
    NotDurable,
};

// An immutable error value: a text, an optional kind and the errors it wraps. Copies share the same
// identity, so a function-local static works as a sentinel that `is` can recognise after wrapping.
class Error {
  public:
    explicit Error(std::string text, ErrorKind kind = ErrorKind::None);

    // "phrase: cause text".
    [[nodiscard]] static Error wrap(std::string_view phrase, Error cause);
    // A caller-built text that already mentions the cause (for example "...; the key "k1" remains").
    [[nodiscard]] static Error withCause(std::string text, Error cause, ErrorKind kind = ErrorKind::None);
    // Several independent failures: texts joined by line feeds, every one reachable by `is`.
    [[nodiscard]] static Error join(std::vector<Error> errors);

    [[nodiscard]] const std::string& text() const noexcept;
    // The kind set on this error itself (not on its causes).
    [[nodiscard]] ErrorKind kind() const noexcept;
    // The directly wrapped errors, first one first.
    [[nodiscard]] std::vector<Error> causes() const;

    // True when this error or anything it wraps has the kind.
    [[nodiscard]] bool is(ErrorKind kind) const noexcept;
    // True when this error or anything it wraps is (a copy of) the sentinel.
    [[nodiscard]] bool is(const Error& sentinel) const noexcept;

  private:
    struct Node {
        std::string text;
        ErrorKind kind = ErrorKind::None;
        std::vector<std::shared_ptr<const Node>> causes;
    };
    explicit Error(std::shared_ptr<const Node> node) : m_node(std::move(node)) {}
    template <class Pred>
    static bool anyInChain(const Node& node, const Pred& pred);
    std::shared_ptr<const Node> m_node;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::None) {
    return std::unexpected(Error(std::move(text), kind));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error err) {
    return std::unexpected(std::move(err));
}
[[nodiscard]] inline std::unexpected<Error> wrapFail(std::string_view phrase, Error cause) {
    return std::unexpected(Error::wrap(phrase, std::move(cause)));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    auto format(const base::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
