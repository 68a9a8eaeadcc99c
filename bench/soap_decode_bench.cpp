// SPDX-License-Identifier: Apache-2.0
// GetAllCertificatesResponse decoding (envelope, namespaces, Base64, certificate records) against a
// plain libxml2 parse of the same bytes, from one certificate up to the 4 MiB response cap.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "base/encoding.h"
#include "bench_main.h"
#include "onvif/client.h"
#include "onvif/security_wire.h"
#include "onvif/soap.h"
#include "support/test_ca.h"

namespace {

constexpr std::string_view kContentType = "application/soap+xml; charset=utf-8";

// Base64 in 76-column lines, as many cameras send CertificateContent.
std::string wrapped(const std::string& b64) {
    std::string out;
    // Each 76-character slice gets a newline in front and one newline ends the text, so a
    // 200-character input becomes a newline, 76 characters, a newline, 76, a newline, 48 and a
    // final newline; the decoder must accept that whitespace inside CertificateContent.
    for (std::size_t i = 0; i < b64.size(); i += 76) {
        out += "\n";
        out += b64.substr(i, 76);
    }
    out += "\n";
    return out;
}

// A few distinct RSA-2048 leaves under one CA, cycled through the records.
const std::vector<std::string>& certificateTexts() {
    // Built once per process on first use, so key generation and signing are over before any timed
    // loop that reads the records.
    static const std::vector<std::string> texts = [] {
        const auto ca = support::selfSigned({.subject = "CN=Bench Site CA,O=Example", .ca = true});
        // One RSA-2048 key is shared by all four leaves; only the subject and DNS name differ,
        // which still gives four distinct DER encodings.
        const auto key = support::Key::rsa(2048);
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) {
            const auto leaf = support::issue(ca,
                                             {.subject = fmt::format("CN=camera{}.example.test,O=Example", i),
                                              .dnsNames = {fmt::format("camera{}.example.test", i)},
                                              .ipAddresses = {"192.0.2.10"},
                                              .extKeyUsage = "serverAuth"},
                                             key);
            // Only the wrapped Base64 text is kept, ready to splice into a record.
            out.push_back(wrapped(base::base64Encode(leaf.der)));
        }
        return out;
    }();
    return texts;
}

// `count` records, or as many as fit under the response cap when it is 0.
const std::string& response(int count) {
    // Keyed by record count, with 0 meaning fill up to the cap; returned references stay valid
    // because std::map nodes do not move when later entries are inserted.
    static std::map<int, std::string> cache;
    if (auto it = cache.find(count); it != cache.end()) return it->second;
    const std::string head =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        "\n<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tas=\"http://www.onvif.org/ver10/advancedsecurity/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "<env:Header/><env:Body><tas:GetAllCertificatesResponse>";
    const std::string tail = "</tas:GetAllCertificatesResponse></env:Body></env:Envelope>\n";
    std::string body = head;
    const auto& texts = certificateTexts();
    // With count 0 the loop has no bound of its own and ends only through the size check below.
    for (int i = 0; count == 0 || i < count; ++i) {
        // Record i carries certificate i modulo 4, so records cycle through the four texts while
        // cert{i} and key{i} stay unique.
        const std::string record = fmt::format(
            "<tas:Certificate><tas:CertificateID>cert{}</tas:CertificateID><tas:KeyID>key{}</tas:KeyID>"
            "<tas:Alias>camera certificate {}</tas:Alias><tas:CertificateContent>{}</tas:CertificateContent>"
            "</tas:Certificate>\n",
            i, i, i, texts[static_cast<std::size_t>(i) % texts.size()]);
        // Stops before a record would push the finished document, tail included, past
        // onvif::kMaxResponseBytes, so the cap case is the largest body that still fits.
        if (count == 0 && body.size() + record.size() + tail.size() > onvif::kMaxResponseBytes) break;
        body += record;
    }
    body += tail;
    return cache.emplace(count, std::move(body)).first->second;
}

// Returns the number of decoded records, with 0 standing for any failure, including an envelope
// that has no element.
std::size_t decodeOnce(const std::string& body) {
    auto envelope = onvif::DecodeEnvelope(body, kContentType);
    if (!envelope || !envelope->element) return 0;
    auto certificates = onvif::wire::decodeCertificates(*envelope->element);
    if (!certificates) return 0;
    benchmark::DoNotOptimize(certificates->data());
    return certificates->size();
}

void decode(benchmark::State& state, int count) {
    const auto& body = response(count);
    const std::size_t records = decodeOnce(body);
    // Untimed check before the loop: a count of 0, or for a fixed size any count other than the
    // one requested, skips the benchmark so no timing comes from a body that fails. The cap case
    // accepts any non-zero count because its size is not known ahead.
    if (records == 0 || (count > 0 && records != static_cast<std::size_t>(count))) {
        state.SkipWithError("the response did not decode");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(decodeOnce(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["certificates"] = static_cast<double>(records);
    state.counters["bytes"] = static_cast<double>(body.size());
}

void rawParse(benchmark::State& state, int count) {
    const auto& body = response(count);
    for (auto _ : state) {
        // XML_PARSE_NONET keeps libxml2 from fetching anything over the network; the tree is built
        // and freed on every iteration, so both are timed.
        xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET);
        if (!doc) {
            state.SkipWithError("libxml2 refused the response");
            return;
        }
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["bytes"] = static_cast<double>(body.size());
}

}  // namespace

void bench::registerAll(bool smoke) {
    // Initialised before any benchmark runs, so library setup is not charged to the first raw
    // parse.
    xmlInitParser();
    const std::vector<std::pair<std::string, int>> sizes =
        smoke ? std::vector<std::pair<std::string, int>>{{"1", 1}}
              : std::vector<std::pair<std::string, int>>{{"1", 1}, {"16", 16}, {"64", 64}, {"4MiB", 0}};
    for (const auto& [name, count] : sizes) {
        // Each size registers the decoder beside the plain parse under matching names, such as
        // decode/64 and raw_parse/64; "4MiB" passes count 0.
        benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode, count)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("raw_parse/" + name).c_str(), rawParse, count)->Unit(benchmark::kMicrosecond);
    }
}

int main(int argc, char** argv) {
    return bench::runMain(argc, argv);
}
