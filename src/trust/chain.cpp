// SPDX-License-Identifier: Apache-2.0
#include "trust/chain.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>
#include <string_view>

#include "trust/openssl.h"

namespace trust {
namespace {

using detail::drainOpenSslErrors;
using detail::OpenSSLDeleter;
using UniqueX509Req = std::unique_ptr<X509_REQ, OpenSSLDeleter<X509_REQ_free>>;
using UniqueBitString = std::unique_ptr<ASN1_BIT_STRING, OpenSSLDeleter<ASN1_BIT_STRING_free>>;

// Frees the stack and each extension in it, as X509_REQ_get_extensions hands back a list the
// caller must release.
struct ExtensionStackDeleter {
    void operator()(STACK_OF(X509_EXTENSION) * s) const noexcept { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
using UniqueExtensionStack = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackDeleter>;

base::Result<base::Bytes> nameDER(const X509_NAME* name) {
    const unsigned char* der = nullptr;
    size_t len = 0;
    // The pointer refers to the name's own cached encoding, so the bytes are copied before the
    // name is released with its owner.
    if (!name || X509_NAME_get0_der(name, &der, &len) != 1) return base::fail(drainOpenSslErrors("encode name"));
    return base::Bytes(der, der + len);
}

base::Result<base::Bytes> publicKeyDER(X509_PUBKEY* key) {
    if (!key) return base::fail("no public key");
    unsigned char* out = nullptr;
    // With a null out pointer OpenSSL allocates the buffer; the result is the whole
    // SubjectPublicKeyInfo, algorithm identifier included.
    const int n = i2d_X509_PUBKEY(key, &out);
    if (n <= 0) return base::fail(drainOpenSslErrors("encode public key"));
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// An allow-list: only SHA-2 RSA and ECDSA signatures, Ed25519 and RSA-PSS with a SHA-2 hash count
// as strong; anything else, e.g. SHA-1 with RSA, is weak.
bool strongSignature(X509& x) {
    switch (X509_get_signature_nid(&x)) {
        case NID_sha256WithRSAEncryption:
        case NID_sha384WithRSAEncryption:
        case NID_sha512WithRSAEncryption:
        case NID_ecdsa_with_SHA256:
        case NID_ecdsa_with_SHA384:
        case NID_ecdsa_with_SHA512:
        case NID_ED25519:
            return true;
        case NID_rsassaPss: {
            // The hash lives in the parameters.
            int digest = NID_undef;
            // Unreadable PSS parameters count as weak, with their errors cleared.
            if (X509_get_signature_info(&x, &digest, nullptr, nullptr, nullptr) != 1) {
                ERR_clear_error();
                return false;
            }
            return digest == NID_sha256 || digest == NID_sha384 || digest == NID_sha512;
        }
        default:
            return false;
    }
}

std::string lastCommonName(const X509_NAME* name) {
    std::string cn;
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        unsigned char* out = nullptr;
        const int n = ASN1_STRING_to_UTF8(&out, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        // A failed conversion is cleared from the queue and empties the name; a later readable CN
        // still replaces it, so only a failing last entry yields an empty name.
        if (n < 0) {
            ERR_clear_error();
            cn.clear();
            continue;
        }
        cn.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
        OPENSSL_free(out);
    }
    return cn;
}

std::string oidText(const ASN1_OBJECT* oid) {
    char buf[128] = {};
    // The final 1 asks for dotted numeric form; OBJ_obj2txt returns the full length it needed, so
    // a value at or beyond the buffer size means the text was cut and the result is empty.
    const int n = OBJ_obj2txt(buf, sizeof buf, oid, 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

base::Result<detail::UniqueX509Stack> newStack() {
    detail::UniqueX509Stack stack(sk_X509_new_null());
    if (!stack) return base::fail(drainOpenSslErrors("allocate certificate list"));
    return stack;
}

}  // namespace

base::Result<CertificateFacts> ExamineCertificate(base::ByteView der) {
    // d2i_X509 takes a long length, so larger input is refused before the cast; errors are cleared
    // first so the drained text belongs to this parse only.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("certificate too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    detail::UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return base::fail(drainOpenSslErrors("malformed certificate"));

    CertificateFacts facts;
    // d2i_X509 advances p past the certificate, so Length is the bytes consumed and trailing data
    // is allowed; e.g. 1000 certificate bytes followed by 200 others give Length 1000, and only
    // those 1000 are described.
    facts.Length = static_cast<std::size_t>(p - der.data());
    auto description = Describe(der.first(facts.Length));
    if (!description) return base::fail(description.error());
    facts.Description = std::move(*description);

    // Caches the extensions; a malformed one shows as EXFLAG_INVALID.
    const std::uint32_t flags = X509_get_extension_flags(x.get());
    // CA needs a basicConstraints extension with cA set; a certificate without the extension is
    // not a CA.
    facts.CA = (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
    facts.ValidExtensions = !(flags & EXFLAG_INVALID);
    facts.HasKeyUsage = (flags & EXFLAG_KUSAGE) != 0;
    // Without a keyUsage extension this is false, so callers tell an unrestricted key from a
    // forbidden use by HasKeyUsage.
    facts.DigitalSignature = facts.HasKeyUsage && (X509_get_key_usage(x.get()) & KU_DIGITAL_SIGNATURE);
    facts.StrongSignature = strongSignature(*x);

    auto subject = nameDER(X509_get_subject_name(x.get()));
    if (!subject) return base::fail(subject.error());
    facts.SubjectDER = std::move(*subject);
    auto key = publicKeyDER(X509_get_X509_PUBKEY(x.get()));
    if (!key) return base::fail(key.error());
    facts.PublicKeyDER = std::move(*key);
    return facts;
}

base::Result<RequestFacts> ExamineRequest(base::ByteView der) {
    const auto failed = [](std::string why) { return base::fail("parse PKCS#10 request: " + why); };
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return failed("request too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    UniqueX509Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!req) return failed(drainOpenSslErrors("malformed request"));
    // Unlike ExamineCertificate, any byte after the request is refused.
    if (p != der.data() + der.size()) return failed("trailing data after request");

    RequestFacts facts;
    const X509_NAME* name = X509_REQ_get_subject_name(req.get());
    facts.CommonName = lastCommonName(name);
    auto subject = nameDER(name);
    if (!subject) return failed(subject.error().text());
    facts.SubjectDER = std::move(*subject);
    auto key = publicKeyDER(X509_REQ_get_X509_PUBKEY(req.get()));
    if (!key) return failed(key.error().text());
    facts.PublicKeyDER = std::move(*key);

    // Note: OpenSSL 3 answers an empty list when the request asks for no extensions; null is a
    // malformed extension request.
    UniqueExtensionStack extensions(X509_REQ_get_extensions(req.get()));
    if (!extensions) return failed(drainOpenSslErrors("malformed extension request"));
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions.get(), i);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        const unsigned char* data = ASN1_STRING_get0_data(value);
        // Value holds the extension's content octets as they are, not decoded.
        RequestExtension out{.OID = oidText(X509_EXTENSION_get_object(ext)),
                             .Critical = X509_EXTENSION_get_critical(ext) == 1,
                             .Value = base::Bytes(data, data + ASN1_STRING_length(value))};
        // An identifier oidText cannot render, e.g. one too long for its buffer, refuses the whole
        // request rather than dropping the extension.
        if (out.OID.empty()) return failed("unreadable extension identifier");
        facts.Extensions.push_back(std::move(out));
    }
    return facts;
}

base::Result<std::vector<bool>> DecodeBitString(base::ByteView der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("bit string too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    UniqueBitString bits(d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size())));
    if (!bits) return base::fail(drainOpenSslErrors("malformed bit string"));
    if (p != der.data() + der.size()) return base::fail("trailing data after bit string");

    // Note: OpenSSL keeps the unused-bit count only when it was not zero.
    const int bytes = ASN1_STRING_length(bits.get());
    // The low three bits hold the count; e.g. 2 content bytes with 3 unused bits give 16 - 3 = 13
    // bits.
    const int unused = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<int>(bits->flags & 0x07) : 0;
    const int count = bytes * 8 - unused;
    std::vector<bool> out;
    // The guard keeps a negative count from converting to a huge size.
    out.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    // Bit 0 is the most significant bit of the first byte, so out[0] is the first named bit as
    // ASN.1 numbers them.
    for (int i = 0; i < count; ++i) out.push_back(ASN1_BIT_STRING_get_bit(bits.get(), i) == 1);
    return out;
}

base::Result<PEMBlock> ReadPEMBlock(base::ByteView input) {
    if (input.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("PEM input too large");
    ERR_clear_error();
    detail::UniqueBio bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
    if (!bio) return base::fail(drainOpenSslErrors("read PEM input"));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_EAY_COMPATIBLE) != 1)
        return base::fail(drainOpenSslErrors("no PEM block"));
    PEMBlock block;
    block.Type = name;
    // True only for non-empty header text, such as the Proc-Type and DEK-Info lines of an
    // encrypted key.
    block.HasHeaders = header && *header;
    block.Body.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Length counts the bytes the BIO consumed, from the start of input through the block.
    block.Length = input.size() - static_cast<std::size_t>(BIO_pending(bio.get()));

    // OpenSSL skips text before a block; the caller asked for the block at the very start.
    const std::string begin = "-----BEGIN " + block.Type + "-----";
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    // The BEGIN line must open the input exactly, so leading whitespace or any text before the
    // block fails instead of the block being returned.
    if (!text.starts_with(begin)) return base::fail("input does not start with a PEM block");
    return block;
}

// The chain is read leaf first and the last entry is the only trust anchor; entries between them
// are untrusted intermediates. A one-certificate chain is its own anchor with no intermediates,
// and the result is one built chain wrapped in an outer list.
base::Result<std::vector<std::vector<base::Bytes>>> VerifyChainConstraints(const std::vector<base::Bytes>& chain) {
    if (chain.empty()) return base::fail("no certificate to verify");
    std::vector<detail::UniqueX509> parsed;
    for (const auto& der : chain) {
        auto x = detail::parseX509(der);
        if (!x) return base::wrapFail("parse X.509 certificate", x.error());
        parsed.push_back(std::move(*x));
    }

    ERR_clear_error();
    detail::UniqueX509Store store(X509_STORE_new());
    if (!store) return base::fail(drainOpenSslErrors("allocate certificate store"));
    if (X509_STORE_add_cert(store.get(), parsed.back().get()) != 1)
        return base::fail(drainOpenSslErrors("add trust anchor"));

    auto untrusted = newStack();
    if (!untrusted) return base::fail(untrusted.error());
    for (std::size_t i = 1; i + 1 < parsed.size(); ++i) {
        // The stack gets its own reference, so the certificate stays alive for both the stack and
        // parsed; when the push fails the stack holds nothing, so the extra reference is dropped
        // here.
        if (X509_up_ref(parsed[i].get()) != 1) return base::fail(drainOpenSslErrors("share certificate"));
        if (sk_X509_push(untrusted->get(), parsed[i].get()) <= 0) {
            X509_free(parsed[i].get());
            return base::fail(drainOpenSslErrors("collect intermediates"));
        }
    }

    detail::UniqueX509StoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx) return base::fail(drainOpenSslErrors("allocate verification context"));
    // Verification starts at the first certificate of the chain.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), parsed.front().get(), untrusted->get()) != 1)
        return base::fail(drainOpenSslErrors("start verification"));
    // No purpose and no host: any extended key usage is accepted.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (!param) return base::fail(drainOpenSslErrors("read verification parameters"));
    // Note: setting a verification time would switch the time check back on, whatever this flag says.
    if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME) != 1)
        return base::fail(drainOpenSslErrors("set verification flags"));

    // With time checks off, expired or not-yet-valid certificates pass and only signatures and
    // constraints decide; on failure the context's error code becomes OpenSSL's own text, without
    // a prefix.
    if (X509_verify_cert(ctx.get()) != 1) {
        const int code = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return base::fail(X509_verify_cert_error_string(code));
    }

    // The chain OpenSSL built, from the leaf up to the anchor, each certificate re-encoded to DER.
    detail::UniqueX509Stack built(X509_STORE_CTX_get1_chain(ctx.get()));
    if (!built) return base::fail(drainOpenSslErrors("read verified chain"));
    std::vector<base::Bytes> out;
    for (int i = 0; i < sk_X509_num(built.get()); ++i) {
        auto der = detail::encodeX509(*sk_X509_value(built.get(), i));
        if (!der) return base::fail(der.error());
        out.push_back(std::move(*der));
    }
    return std::vector<std::vector<base::Bytes>>{std::move(out)};
}

}  // namespace trust
