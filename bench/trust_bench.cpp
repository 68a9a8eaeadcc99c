// SPDX-License-Identifier: Apache-2.0
// Certificate work on a three-certificate chain (leaf, intermediate, root): descriptions, fingerprints
// and verification against the system trust store, each beside the bare OpenSSL call it wraps.
// The first verification of the process is reported on its own: that is where the store loads.
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "bench_main.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "trust/verification.h"

namespace {

// The name the leaf's DNS entry carries, checked by trust::Verify.
constexpr std::string_view kHost = "camera.example.test";

const std::vector<base::Bytes>& chain() {
    // Built once, ordered leaf, intermediate, root; verifyReference relies on that order, taking
    // index 0 as the leaf and the others as untrusted intermediates.
    static const std::vector<base::Bytes> c = [] {
        const auto root = support::selfSigned({.subject = "CN=Bench Root CA,O=Example", .ca = true});
        // The intermediate gets an EC key and the leaf an RSA-2048 key, so verification exercises
        // both signature kinds.
        const auto intermediate =
            support::issue(root, {.subject = "CN=Bench Issuing CA,O=Example", .ca = true}, support::Key::ec());
        const auto leaf = support::issue(intermediate,
                                         {.subject = "CN=camera.example.test,O=Example",
                                          .dnsNames = {"camera.example.test"},
                                          .ipAddresses = {"192.0.2.10"},
                                          .extKeyUsage = "serverAuth"},
                                         support::Key::rsa(2048));
        return std::vector<base::Bytes>{leaf.der, intermediate.der, root.der};
    }();
    return c;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances a local copy of the data pointer; malformed DER yields an empty UniqueX509.
UniqueX509 parse(const base::Bytes& der) {
    const unsigned char* p = der.data();
    return UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Each iteration describes all three certificates, so times are per chain, not per certificate.
void describe(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& der : chain()) {
            auto d = trust::Describe(der);
            if (!d) {
                state.SkipWithError("describe failed");
                return;
            }
            benchmark::DoNotOptimize(d->Fingerprint.data());
        }
}

// Parsing alone, the bare cost that describe builds on.
void describeReference(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& der : chain()) benchmark::DoNotOptimize(parse(der).get());
}

void fingerprint(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& der : chain()) benchmark::DoNotOptimize(trust::Fingerprint(der).data());
}

void fingerprintReference(benchmark::State& state) {
    // Buffer reused across iterations; EVP_MAX_MD_SIZE holds the 32-byte SHA-256 digest.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state)
        for (const auto& der : chain()) {
            if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) {
                state.SkipWithError("EVP_Digest failed");
                return;
            }
            benchmark::DoNotOptimize(md);
        }
}

void verify(benchmark::State& state) {
    // The verification time is fixed once, so every iteration checks validity at the same instant.
    const auto at = support::now();
    for (auto _ : state) {
        auto v = trust::Verify(kHost, chain(), std::nullopt, at);
        if (!v) {
            state.SkipWithError("verify failed");
            return;
        }
        benchmark::DoNotOptimize(v->SystemTrusted);
    }
}

// The same check with a store loaded once: parse the chain, build and verify it.
void verifyReference(benchmark::State& state) {
    struct StoreFree {
        void operator()(X509_STORE* s) const { X509_STORE_free(s); }
    };
    // The store is loaded once outside the loop, so iterations time only parsing, chain building
    // and verification, unlike verify, where store loading shows in its first call.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        state.SkipWithError("no system trust store");
        return;
    }
    for (auto _ : state) {
        auto leaf = parse(chain()[0]);
        STACK_OF(X509)* rest = sk_X509_new_null();
        // release hands each parsed certificate to the stack, and sk_X509_pop_free later frees
        // them with it.
        for (std::size_t i = 1; i < chain().size(); ++i) sk_X509_push(rest, parse(chain()[i]).release());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        if (!leaf || !rest || !ctx || X509_STORE_CTX_init(ctx, store.get(), leaf.get(), rest) != 1) {
            state.SkipWithError("set up verification");
            return;
        }
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        // The result is only kept from being optimised away; verification success is not checked,
        // so only the time counts.
        benchmark::DoNotOptimize(X509_verify_cert(ctx));
        X509_STORE_CTX_free(ctx);
        sk_X509_pop_free(rest, X509_free);
    }
}

}  // namespace

void bench::registerAll(bool) {
    chain();  // keys and certificates are made before anything is timed
    // First, so that it is the first verification of the process.
    benchmark::RegisterBenchmark("verify_system/first_call", verify)->Iterations(1)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("verify_system/later_calls", verify)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("verify_system/openssl_store_loaded_once", verifyReference)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("describe_chain3", describe)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("describe_chain3/openssl_parse", describeReference)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fingerprint_chain3", fingerprint)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fingerprint_chain3/openssl_sha256", fingerprintReference)
        ->Unit(benchmark::kMicrosecond);
}

int main(int argc, char** argv) {
    return bench::runMain(argc, argv);
}
