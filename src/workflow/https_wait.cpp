// SPDX-License-Identifier: Apache-2.0
#include "workflow/https_wait.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "onvif/client.h"
#include "onvif/endpoint.h"
#include "trust/certificate.h"
#include "trust/fetch_peer.h"
#include "trust/pinned_tls.h"

namespace workflow {

namespace {

// A reading taken before this much time has passed never counts as stable, even when it already
// agrees.
constexpr auto kSettleTime = std::chrono::seconds(3);
constexpr auto kProtocolPollInterval = std::chrono::milliseconds(250);
constexpr auto kCertificatePollInterval = std::chrono::milliseconds(500);
// Used only when the camera advertises HTTPS but lists no ports.
constexpr int kDefaultHTTPSPort = 443;

bool validPort(int port) {
    return port >= 1 && port <= 65535;
}

}  // namespace

const onvif::NetworkProtocol* findHTTPS(const std::vector<onvif::NetworkProtocol>& protocols) {
    for (const auto& p : protocols) {
        // Stops at the first match, so any later HTTPS entry is ignored.
        if (base::equalFoldASCII(p.Name, "HTTPS")) return &p;
    }
    return nullptr;
}

base::Result<int> httpsPort(const std::vector<onvif::NetworkProtocol>& protocols, int requested) {
    int port = requested;
    // A nonzero request is only range-checked and the protocol list is not consulted. With 0 and
    // HTTPS ports [8443, 443], the result is 8443.
    if (requested == 0) {
        const auto* https = findHTTPS(protocols);
        if (!https) return base::fail("camera does not advertise HTTPS");
        port = https->Ports.empty() ? kDefaultHTTPSPort : https->Ports.front();
    }
    // The camera's own port is checked too: callers dial it and send it back in SetNetworkProtocols.
    if (!validPort(port)) return base::fail("HTTPS port must be between 1 and 65535");
    return port;
}

base::Result<void> waitForHTTPSStateStable(const base::Context& ctx, const connection& conn, bool enabled,
                                           base::Duration budget, const base::Clock& clock) {
    const auto start = clock.steady();
    const auto deadline = start + budget;
    const auto settled = start + kSettleTime;
    std::optional<base::Error> last;
    // The budget is checked before each poll, so a poll begun just before the deadline still runs
    // to its end.
    while (clock.steady() < deadline) {
        auto protocols = conn.client->GetNetworkProtocols(ctx, conn.deviceURL);
        if (!protocols) {
            last = protocols.error();
        } else {
            const auto* https = findHTTPS(*protocols);
            // A missing HTTPS entry counts as agreeing only when disabled is wanted.
            const bool agrees = https ? https->Enabled == enabled : !enabled;
            if (!agrees) {
                last = base::Error(fmt::format("camera still reports HTTPS enabled={}", !enabled));
            } else if (clock.steady() >= settled) {
                return {};
            } else {
                last = base::Error("waiting for the reported HTTPS state to settle");
            }
        }
        // A sleep ended by the context returns that error instead of the timeout message.
        if (auto slept = clock.sleep(ctx, kProtocolPollInterval); !slept) return slept;
    }
    const std::string phrase = fmt::format("camera did not stably report HTTPS enabled={}", enabled);
    // last is empty only when no poll ran, as with a zero or negative budget.
    if (!last) return base::fail(phrase);
    return base::wrapFail(phrase, *last);
}

base::Result<void> waitForCertificate(const base::Context& ctx, std::string_view host, std::uint16_t port,
                                      base::ByteView wantedDER, base::Duration budget, const base::Clock& clock) {
    constexpr std::string_view kPhrase = "HTTPS did not present the assigned certificate before timeout";
    const auto deadline = clock.steady() + budget;
    std::optional<base::Error> last;
    while (clock.steady() < deadline) {
        // Each fetch is limited to the time left in the budget, so one slow handshake cannot run
        // far past the deadline.
        const auto attempt = ctx.withTimeout(deadline - clock.steady());
        auto chain = trust::FetchPeer(attempt, host, port);
        if (!chain) {
            last = chain.error();
        } else if (chain->empty()) {
            last = base::Error("TLS peer returned no certificate");
        } else if (std::ranges::equal(chain->front(), wantedDER)) {
            return {};
        } else {
            // Both fingerprints go into the message, so a timeout shows which certificate was
            // still being served.
            last = base::Error(fmt::format("HTTPS presented certificate {} instead of {}",
                                           trust::Fingerprint(chain->front()), trust::Fingerprint(wantedDER)));
        }
        if (auto slept = clock.sleep(ctx, kCertificatePollInterval); !slept) return slept;
    }
    if (!last) return base::fail(std::string(kPhrase));
    return base::wrapFail(kPhrase, *last);
}

base::Result<PinnedONVIF> verifyPinnedONVIF(const base::Context& ctx, std::string_view deviceURL,
                                            std::string_view username, std::string_view password, int port,
                                            base::Duration timeout, base::ByteView pinDER, const base::Clock* clock) {
    // The scheme becomes https and the port replaces the URL's own. The host parsed from the
    // result goes with the pin into the TLS configuration.
    auto httpsURL = onvif::RewriteEndpoint(deviceURL, "https", port);
    if (!httpsURL) return base::fail(httpsURL.error());
    auto parsed = base::parseUrl(*httpsURL);
    if (!parsed) return base::fail(parsed.error());

    const onvif::Client client = onvif::NewClient(onvif::Options{
        .Username = std::string(username),
        .Password = std::string(password),
        .Timeout = timeout,
        .TLSConfig = trust::PinnedTLSConfig(parsed->host, pinDER),
        .Clock = clock,
    });
    // Two authenticated calls prove both device information and the service listing over the
    // pinned connection; only the first result is kept.
    auto information = client.GetDeviceInformation(ctx, *httpsURL);
    if (!information) return base::wrapFail("verify GetDeviceInformation over pinned HTTPS", information.error());
    if (auto services = client.GetServices(ctx, *httpsURL); !services)
        return base::wrapFail("verify GetServices over pinned HTTPS", services.error());
    return PinnedONVIF{.HTTPSURL = std::move(*httpsURL), .Information = std::move(*information)};
}

}  // namespace workflow
