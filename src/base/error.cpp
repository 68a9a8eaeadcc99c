// SPDX-License-Identifier: Apache-2.0
#include "base/error.h"

namespace base {

// The node is shared and never changed, so copies are cheap and keep one identity.
Error::Error(std::string text, ErrorKind kind)
    : m_node(std::make_shared<const Node>(Node{std::move(text), kind, {}})) {}

// Example: wrap("open", Error("no such file")) has the text "open: no such file" and that error as
// its only cause.
Error Error::wrap(std::string_view phrase, Error cause) {
    std::string text;
    text.reserve(phrase.size() + 2 + cause.text().size());
    text.append(phrase).append(": ").append(cause.text());
    return withCause(std::move(text), std::move(cause));
}

Error Error::withCause(std::string text, Error cause, ErrorKind kind) {
    // The kind goes on the new node only; the cause keeps its own, which is() still finds.
    return Error(std::make_shared<const Node>(Node{std::move(text), kind, {std::move(cause.m_node)}}));
}

// An empty list gives an empty text and no causes.
Error Error::join(std::vector<Error> errors) {
    Node node;
    for (auto& e : errors) {
        if (!node.text.empty()) node.text += '\n';
        node.text += e.text();
        node.causes.push_back(std::move(e.m_node));
    }
    return Error(std::make_shared<const Node>(std::move(node)));
}

const std::string& Error::text() const noexcept {
    return m_node->text;
}

ErrorKind Error::kind() const noexcept {
    return m_node->kind;
}

std::vector<Error> Error::causes() const {
    std::vector<Error> out;
    out.reserve(m_node->causes.size());
    // Each cause is rebuilt around the same node, so is(sentinel) on it still matches.
    for (const auto& c : m_node->causes) out.push_back(Error(c));
    return out;
}

template <class Pred>
bool Error::anyInChain(const Node& node, const Pred& pred) {
    if (pred(node)) return true;
    for (const auto& c : node.causes)
        if (anyInChain(*c, pred)) return true;
    return false;
}

bool Error::is(ErrorKind kind) const noexcept {
    // None is never reported, because every node without a kind holds None.
    if (kind == ErrorKind::None) return false;
    return anyInChain(*m_node, [kind](const Node& n) { return n.kind == kind; });
}

bool Error::is(const Error& sentinel) const noexcept {
    const Node* target = sentinel.m_node.get();
    // Compares node addresses, not texts: two errors built separately with the same text do not
    // match.
    return anyInChain(*m_node, [target](const Node& n) { return &n == target; });
}

}  // namespace base
