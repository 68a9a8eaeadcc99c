// SPDX-License-Identifier: Apache-2.0
#include "trust/verification.h"

#include <openssl/err.h>

#include <mutex>

#include "net/tls_host.h"
#include "trust/openssl.h"

namespace trust {
namespace {

using detail::drainOpenSslErrors;

// OpenSSL checks validity in whole seconds and treats the NotAfter second itself as expired.
// Validity here includes NotAfter, so that SystemTrusted agrees with TimeValid at the boundary: the
// error is lifted when the exact check time (the context's app data) equals NotAfter.
int acceptLastSecond(int ok, X509_STORE_CTX* ctx) {
    if (ok || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_CERT_HAS_EXPIRED) return ok;
    const auto* at = static_cast<const base::Time*>(X509_STORE_CTX_get_app_data(ctx));
    const X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (at && cert && at->nanosecond() == 0 &&
        ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), static_cast<time_t>(at->unixSeconds())) == 0) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return ok;
}

// Builds the chain to a trusted root. Returns the reason when that fails.
std::optional<std::string> verifyChain(X509& leaf, STACK_OF(X509) * intermediates, X509_STORE& store,
                                       const std::string& host, base::Time checkTime) {
    detail::UniqueX509StoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), &store, &leaf, intermediates) != 1)
        return drainOpenSslErrors("set up chain verification");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Whole seconds, rounded down, so a check time just before NotBefore stays not yet valid.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(checkTime.unixSeconds()));
    // Any certificate of the trusted set may end the chain, not only a self-signed root.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_app_data(ctx.get(), &checkTime);
    X509_STORE_CTX_set_verify_cb(ctx.get(), acceptLastSecond);
    if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1)
        return drainOpenSslErrors("select server authentication");
    if (!host.empty()) {
        if (auto ok = net::detail::requireHost(*param, host); !ok) return ok.error().text();
    }
    if (X509_verify_cert(ctx.get()) == 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    std::string reason = X509_verify_cert_error_string(err);
    if (const int depth = X509_STORE_CTX_get_error_depth(ctx.get()); depth > 0)
        reason += " (chain position " + std::to_string(depth) + ")";
    return reason;
}

// The workstation's trust store, loaded on first use and kept for the process: parsing the system
// bundle costs far more than a check. A failed load is retried by the next call.
base::Result<X509_STORE*> systemStore() {
    static std::mutex mu;
    // Note: never freed, so no exit handler races OpenSSL's own clean-up.
    static X509_STORE* loaded = nullptr;
    const std::lock_guard lock(mu);
    if (loaded) return loaded;
    detail::UniqueX509Store store(X509_STORE_new());
    if (!store) return base::fail(drainOpenSslErrors("allocate trust store"));
    if (X509_STORE_set_default_paths(store.get()) != 1)
        return base::fail(drainOpenSslErrors("load the system trust store"));
    loaded = store.release();
    return loaded;
}

}  // namespace

base::Result<Verification> Verify(std::string_view hostView, const std::vector<base::Bytes>& chain,
                                  const std::optional<std::vector<base::Bytes>>& roots, base::Time checkTime) {
    if (chain.empty()) return base::fail("TLS peer returned no certificate");
    auto leaf = detail::parseX509(chain.front());
    if (!leaf) return base::wrapFail("parse TLS leaf certificate", leaf.error());
    auto described = Describe(chain.front());
    if (!described) return base::fail(described.error());

    const std::string host(hostView);
    Verification v;
    v.Certificate = std::move(*described);
    v.NameMatches = net::detail::certificateNamesHost(**leaf, host);
    v.TimeValid = !(checkTime < v.Certificate.NotBefore) && !(checkTime > v.Certificate.NotAfter);

    detail::UniqueX509Stack intermediates(sk_X509_new_null());
    if (!intermediates) {
        v.TrustError = drainOpenSslErrors("allocate intermediate pool");
        return v;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        auto x = detail::parseX509(chain[i]);
        if (!x) {
            v.TrustError = "parse intermediate certificate: " + x.error().text();
            return v;
        }
        if (sk_X509_push(intermediates.get(), x->get()) <= 0) {
            v.TrustError = drainOpenSslErrors("allocate intermediate pool");
            return v;
        }
        x->release();  // now owned by the stack
    }

    X509_STORE* trusted = nullptr;
    detail::UniqueX509Store given;
    if (roots) {
        given.reset(X509_STORE_new());
        if (!given) {
            v.TrustError = drainOpenSslErrors("allocate trust store");
            return v;
        }
        for (const auto& der : *roots) {
            auto x = detail::parseX509(der);
            if (!x) {
                v.TrustError = "parse root certificate: " + x.error().text();
                return v;
            }
            if (X509_STORE_add_cert(given.get(), x->get()) != 1) {
                v.TrustError = drainOpenSslErrors("add root certificate");
                return v;
            }
        }
        trusted = given.get();
    } else if (auto system = systemStore(); system) {
        trusted = *system;
    } else {
        v.TrustError = system.error().text();
        return v;
    }

    if (auto reason = verifyChain(**leaf, intermediates.get(), *trusted, host, checkTime)) {
        v.TrustError = std::move(*reason);
    } else {
        v.SystemTrusted = true;
    }
    return v;
}

}  // namespace trust
