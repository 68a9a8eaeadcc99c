// SPDX-License-Identifier: Apache-2.0
// The vault layer over the Secret Service (libsecret). Each call runs libsecret's asynchronous API
// on a private main context, so it works from any thread and ends when the caller's context does.
// Note: <libsecret/secret.h> must stay out of public headers; Qt's `signals` macro breaks it.
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "credentials/credentials.h"
#include "credentials/vault.h"

namespace credentials {
namespace {

const SecretSchema& schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.orbelin.Vestrel.Credential";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return s;
}

struct GErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using UniqueGError = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
using UniqueService = std::unique_ptr<SecretService, GObjectUnref>;
using UniqueAsyncResult = std::unique_ptr<GAsyncResult, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
using UniqueAttributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using UniqueSecretValue = std::unique_ptr<SecretValue, SecretValueUnref>;

// One asynchronous libsecret call driven to completion on a private main context, cut short when
// the caller's context is canceled or its deadline passes.
class Call {
  public:
    explicit Call(const base::Context& ctx) : m_ctx(ctx), m_main(g_main_context_new()), m_cancel(g_cancellable_new()) {
        g_main_context_push_thread_default(m_main);
    }
    ~Call() {
        if (m_timeout) {
            g_source_destroy(m_timeout);
            g_source_unref(m_timeout);
        }
        // Let anything the canceled operation still queued run before the context goes away.
        while (g_main_context_pending(m_main)) g_main_context_iteration(m_main, FALSE);
        g_main_context_pop_thread_default(m_main);
        g_object_unref(m_cancel);
        g_main_context_unref(m_main);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return m_cancel; }
    static void onReady(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Call*>(self)->m_result.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }

    // Waits for the callback passed as (onReady, this). Returns the result, or nothing when the
    // context ended first (see ended()).
    GAsyncResult* wait() {
        if (const auto deadline = m_ctx.deadline()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_ctx.remaining()).count();
            m_timeout = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(left, 0, G_MAXUINT)));
            g_source_set_callback(
                m_timeout,
                [](gpointer c) -> gboolean {
                    g_cancellable_cancel(static_cast<GCancellable*>(c));
                    return G_SOURCE_REMOVE;
                },
                m_cancel, nullptr);
            g_source_attach(m_timeout, m_main);
        }
        {
            GCancellable* cancel = m_cancel;
            const auto reg = m_ctx.onCancel([cancel] { g_cancellable_cancel(cancel); });
            while (!m_result) g_main_context_iteration(m_main, TRUE);
        }
        return m_result.get();
    }

    // The context's error when it ended the call.
    [[nodiscard]] std::optional<base::Error> ended() const { return m_ctx.err(); }

  private:
    const base::Context& m_ctx;
    GMainContext* m_main;
    GCancellable* m_cancel;
    GSource* m_timeout = nullptr;
    UniqueAsyncResult m_result;
};

base::Error fromGError(const Call& call, UniqueGError err, std::string_view fallback) {
    if (auto ended = call.ended()) return *ended;
    return base::Error(err && err->message ? err->message : std::string(fallback));
}

// The Secret Service with an open session; a failure here means there is no vault to talk to.
base::Result<UniqueService> connect(const base::Context& ctx) {
    if (auto live = ctx.check(); !live) return base::fail(live.error());
    Call call(ctx);
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &Call::onReady, &call);
    GAsyncResult* result = call.wait();
    GError* raw = nullptr;
    UniqueService service(secret_service_get_finish(result, &raw));
    UniqueGError err(raw);
    if (!service) {
        if (auto ended = call.ended()) return base::fail(*ended);
        return base::fail(base::Error::withCause(
            "OS credential vault unavailable: " + std::string(err && err->message ? err->message : "no Secret Service"),
            errVaultUnavailable()));
    }
    return service;
}

UniqueAttributes attributes(const std::string& service, const std::string& account) {
    return UniqueAttributes(
        secret_attributes_build(&schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

}  // namespace

const base::Error& errVaultUnavailable() {
    static const base::Error e("OS credential vault unavailable");
    return e;
}

base::Result<void> Set(const base::Context& ctx, std::string_view service, std::string_view account,
                       base::ByteView value) {
    if (value.size() > kMaxValueBytes || service.size() >= kMaxServiceBytes)
        return base::fail("data passed to Set was too big", base::ErrorKind::InvalidArgument);
    auto secretService = connect(ctx);
    if (!secretService) return base::fail(secretService.error());

    const std::string svc(service);
    const std::string acct(account);
    const auto attrs = attributes(svc, acct);
    // The entry's label names no camera or user, only the service and the digest.
    const std::string label = svc + ":" + acct;
    UniqueSecretValue secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                              static_cast<gssize>(value.size()), "text/plain"));

    Call call(ctx);
    secret_service_store(secretService->get(), &schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                         secret.get(), call.cancellable(), &Call::onReady, &call);
    GAsyncResult* result = call.wait();
    GError* raw = nullptr;
    const gboolean ok = secret_service_store_finish(secretService->get(), result, &raw);
    UniqueGError err(raw);
    if (!ok) return base::fail(fromGError(call, std::move(err), "store the secret"));
    return {};
}

base::Result<base::Bytes> Get(const base::Context& ctx, std::string_view service, std::string_view account) {
    auto secretService = connect(ctx);
    if (!secretService) return base::fail(secretService.error());

    const auto attrs = attributes(std::string(service), std::string(account));
    Call call(ctx);
    secret_service_lookup(secretService->get(), &schema(), attrs.get(), call.cancellable(), &Call::onReady, &call);
    GAsyncResult* result = call.wait();
    GError* raw = nullptr;
    UniqueSecretValue secret(secret_service_lookup_finish(secretService->get(), result, &raw));
    UniqueGError err(raw);
    if (err) return base::fail(fromGError(call, std::move(err), "look up the secret"));
    if (!secret) return base::fail("credential not found in the OS credential vault", base::ErrorKind::NotFound);
    gsize len = 0;
    const gchar* data = secret_value_get(secret.get(), &len);
    return base::Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
}

}  // namespace credentials
