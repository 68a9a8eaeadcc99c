// SPDX-License-Identifier: Apache-2.0
// The request pipeline: envelope checks, authentication, faults a scenario injects, and the table
// from (service, operation) to handler. New services add rows here and handlers in their own file.

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "camsim/impl.h"
#include "camsim/server.h"

namespace camsim {

// Keeps the operation element next to the document it was read from. Being held through a
// shared_ptr, both outlive handle() inside the delayed and held resume closures.
struct Camera::Impl::Parsed {
    xml::Document doc;
    xml::Element op;
};

namespace {

using Impl = Camera::Impl;

// Maps the operation's namespace to the service key used in the table, the faults map and the log.
// Anything unrecognised becomes "unknown", which matches no table row, so dispatch() answers it as
// not supported.
std::string serviceName(std::string_view ns) {
    if (ns == xml::kDeviceNs) return "device";
    if (ns == xml::kSecurityNs) return "advanced_security";
    if (ns == xml::kMediaNs) return "media";
    if (ns == xml::kMedia2Ns) return "media2";
    return "unknown";
}

// Used only by the Ignore action to name an empty response element. It returns an empty view for
// services without a prefix.
std::string_view servicePrefix(std::string_view service) {
    if (service == "device") return "tds";
    if (service == "advanced_security") return "tas";
    if (service == "media") return "trt";
    if (service == "media2") return "tr2";
    return {};
}

// On success, the status is whatever HttpReply defaults to. On a fault, an explicit httpStatus
// wins; otherwise a "Sender" code gives 400 and any other code gives 500. For example,
// VersionMismatch with no status gives 500.
Impl::HttpReply soapReply(const Answer& answer) {
    Impl::HttpReply r;
    if (answer) {
        r.body = responseEnvelope(*answer);
        return r;
    }
    const auto& f = answer.error();
    r.status = f.httpStatus != 0 ? f.httpStatus : f.code == "Sender" ? 400 : 500;
    r.body = faultEnvelope(f);
    return r;
}

// Rows for handlers that take no request element, or only it.
template <Answer (Impl::*F)()>
Answer plain(Impl& c, const RequestContext&, const xml::Element&) {
    return (c.*F)();
}
template <Answer (Impl::*F)(const xml::Element&)>
Answer withOp(Impl& c, const RequestContext&, const xml::Element& op) {
    return (c.*F)(op);
}
// Each adapter instantiation is a separate function bound to one member at compile time, so every
// table row shares the same three-argument handler type.
template <Answer (Impl::*F)(const RequestContext&, const xml::Element&)>
Answer withContext(Impl& c, const RequestContext& rc, const xml::Element& op) {
    return (c.*F)(rc, op);
}

// How often a held request wakes up to check whether it has been released or dropped.
constexpr auto kPollHeld = std::chrono::milliseconds(5);

}  // namespace

// The function-local static is built once, on first use. The third field marks operations that
// change the camera: handle() limits those to Administrator accounts, and supportedOperations()
// exports the flag. Rows are matched on service and name together, so GetProfiles exists
// separately for media and media2. The key-pair rows use lambdas to pass the RSA-or-ECC flag into
// one handler.
const std::vector<Impl::Operation>& Impl::operationTable() {
    static const std::vector<Operation> table = {
        {"device", "GetSystemDateAndTime", false, &plain<&Impl::getSystemDateAndTime>},
        {"device", "GetServices", false, &withContext<&Impl::getServices>},
        {"device", "GetCapabilities", false, &withContext<&Impl::getCapabilities>},
        {"device", "GetDeviceInformation", false, &plain<&Impl::getDeviceInformation>},
        {"device", "GetScopes", false, &plain<&Impl::getScopes>},
        {"device", "GetHostname", false, &plain<&Impl::getHostname>},
        {"device", "GetNetworkProtocols", false, &plain<&Impl::getNetworkProtocols>},
        {"device", "SetNetworkProtocols", true, &withOp<&Impl::setNetworkProtocols>},
        {"advanced_security", "GetServiceCapabilities", false, &plain<&Impl::getServiceCapabilities>},
        {"advanced_security", "CreateRSAKeyPair", true,
         [](Impl& c, const RequestContext&, const xml::Element& op) { return c.createKeyPair(op, true); }},
        {"advanced_security", "CreateECCKeyPair", true,
         [](Impl& c, const RequestContext&, const xml::Element& op) { return c.createKeyPair(op, false); }},
        {"advanced_security", "GetKeyStatus", false, &withOp<&Impl::getKeyStatus>},
        {"advanced_security", "GetAllKeys", false, &plain<&Impl::getAllKeys>},
        {"advanced_security", "DeleteKey", true, &withOp<&Impl::deleteKey>},
        {"advanced_security", "CreatePKCS10CSR", true, &withOp<&Impl::createCsr>},
        {"advanced_security", "CreateSelfSignedCertificate", true, &withOp<&Impl::createSelfSigned>},
        {"advanced_security", "UploadCertificate", true, &withOp<&Impl::uploadCertificate>},
        {"advanced_security", "GetCertificate", false, &withOp<&Impl::getCertificate>},
        {"advanced_security", "GetAllCertificates", false, &plain<&Impl::getAllCertificates>},
        {"advanced_security", "DeleteCertificate", true, &withOp<&Impl::deleteCertificate>},
        {"advanced_security", "CreateCertificationPath", true, &withOp<&Impl::createPath>},
        {"advanced_security", "GetCertificationPath", false, &withOp<&Impl::getPath>},
        {"advanced_security", "GetAllCertificationPaths", false, &plain<&Impl::getAllPaths>},
        {"advanced_security", "DeleteCertificationPath", true, &withOp<&Impl::deletePath>},
        {"advanced_security", "AddServerCertificateAssignment", true, &withOp<&Impl::addServerAssignment>},
        {"advanced_security", "RemoveServerCertificateAssignment", true, &withOp<&Impl::removeServerAssignment>},
        {"advanced_security", "ReplaceServerCertificateAssignment", true, &withOp<&Impl::replaceServerAssignment>},
        {"advanced_security", "GetAssignedServerCertificates", false, &plain<&Impl::getServerAssignments>},
        {"advanced_security", "GetAssignedMediaSigningCertificates", false, &plain<&Impl::getMediaSigningAssignments>},
        {"advanced_security", "AddMediaSigningCertificateAssignment", true, &withOp<&Impl::addMediaSigningAssignment>},
        {"advanced_security", "RemoveMediaSigningCertificateAssignment", true,
         &withOp<&Impl::removeMediaSigningAssignment>},
        {"media", "GetProfiles", false, &plain<&Impl::media1Profiles>},
        {"media", "GetSnapshotUri", false, &withOp<&Impl::media1SnapshotUri>},
        {"media", "GetStreamUri", false, &withOp<&Impl::media1StreamUri>},
        {"media2", "GetServiceCapabilities", false, &plain<&Impl::media2Capabilities>},
        {"media2", "GetProfiles", false, &withOp<&Impl::media2Profiles>},
        {"media2", "GetSnapshotUri", false, &withOp<&Impl::media2SnapshotUri>},
        {"media2", "GetStreamUri", false, &withOp<&Impl::media2StreamUri>},
        {"media2", "GetVideoEncoderConfigurations", false, &withOp<&Impl::getVideoEncoderConfigurations>},
        {"media2", "GetVideoEncoderConfigurationOptions", false, &withOp<&Impl::getVideoEncoderOptions>},
        {"media2", "SetVideoEncoderConfiguration", true, &withOp<&Impl::setVideoEncoderConfiguration>},
    };
    return table;
}

// Copies each row in table order, turning the name views into owned strings.
std::vector<SupportedOperation> supportedOperations() {
    std::vector<SupportedOperation> out;
    for (const auto& row : Camera::Impl::operationTable()) {
        out.push_back({std::string(row.service), std::string(row.name), row.changes});
    }
    return out;
}

namespace {

// A linear scan that returns the first row matching both service and name, or nullptr when none
// does.
const Impl::Operation* findOperation(std::string_view service, std::string_view name) {
    const auto& table = Impl::operationTable();
    auto it = std::ranges::find_if(table, [&](const auto& row) { return row.service == service && row.name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

// The main credentials are checked before the user list, so a listed user with the same name as
// the main account is never consulted. The returned pointer refers into m_scenario.
const std::string* Camera::Impl::passwordOf(std::string_view username) const {
    if (username == m_scenario.credentials.username) return &m_scenario.credentials.password;
    for (const auto& u : m_scenario.users) {
        if (u.username == username) return &u.password;
    }
    return nullptr;
}

// The main account is always Administrator. An unknown name yields "", which fails the
// Administrator check in handle().
std::string Camera::Impl::levelOf(std::string_view username) const {
    if (username == m_scenario.credentials.username) return "Administrator";
    for (const auto& u : m_scenario.users) {
        if (u.username == username) return u.level;
    }
    return {};
}

// Looks for a matching entry in this order: "service:operation", then the bare operation name,
// then "*". A matching entry first spends its skip budget, so with skip 2 the first two requests
// pass untouched. A positive count limits how often it fires: with count 1 it fires once and is
// then erased. A count of 0 is never erased and fires every time. The copy is taken before the
// erase.
std::optional<OperationFault> Camera::Impl::takeFault(std::string_view service, std::string_view operation) {
    auto& faults = m_scenario.faults;
    auto it = faults.find(std::string(service) + ":" + std::string(operation));
    if (it == faults.end()) it = faults.find(operation);
    if (it == faults.end()) it = faults.find("*");
    if (it == faults.end()) return std::nullopt;
    if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
    }
    OperationFault f = it->second;
    if (it->second.count > 0 && --it->second.count == 0) faults.erase(it);
    return f;
}

// Log indices are global, so the position in m_log is the index minus m_logBase. An index outside
// the kept range is ignored, so a late resume whose record is gone writes nothing.
void Camera::Impl::note(std::size_t logIndex, std::string what) {
    if (logIndex >= m_logBase && logIndex - m_logBase < m_log.size())
        m_log[logIndex - m_logBase].fault = std::move(what);
}

// Holds m_mu for the whole check sequence. Envelope problems are found first but reported only
// after the digest check, so an unauthenticated client gets 401 even for a malformed body. Next
// come the envelope fault, the WS-Security token, the Administrator rule for changing operations,
// and finally the injected fault. Each early exit appends its record to the log before returning.
// Only requests that pass every check consume an injected fault.
Camera::Impl::HttpReply Camera::Impl::handle(const RequestContext& rc, std::string_view authorization,
                                             std::string_view body) {
    Lock lock(m_mu);
    OperationRecord rec;
    rec.https = rc.https;
    rec.service = "unknown";
    rec.body = std::string(body);

    auto parsed = std::make_shared<Parsed>();
    auto doc = xml::Document::parse(body);
    std::optional<SoapFault> envelopeFault;
    if (!doc) {
        envelopeFault = SoapFault{"Sender", {"ter:WellFormed"}, "The request is not well-formed XML"};
    } else {
        parsed->doc = std::move(*doc);
        const auto root = parsed->doc.root();
        if (root.localName() == "Envelope" && root.ns() == xml::kSoap11Ns) {
            envelopeFault = SoapFault{"VersionMismatch", {}, "Only SOAP 1.2 is supported"};
        } else if (root.localName() != "Envelope" || root.ns() != xml::kSoapNs) {
            envelopeFault = SoapFault{"Sender", {"ter:WellFormed"}, "The request is not a SOAP 1.2 envelope"};
        } else {
            const auto bodyEl = root.child("Body", xml::kSoapNs);
            const auto elements = bodyEl ? bodyEl.children() : std::vector<xml::Element>{};
            if (elements.size() != 1) {
                envelopeFault = SoapFault{"Sender", {"ter:InvalidArgs"}, "The SOAP body must hold exactly one element"};
            } else {
                parsed->op = elements.front();
                rec.operation = std::string(parsed->op.localName());
                rec.service = serviceName(parsed->op.ns());
            }
        }
    }

    if (m_scenario.credentials.httpDigest) {
        bool stale = false;
        std::string why = checkDigest(authorization, rc.target);
        // Happens once per camera through m_staleSent: the first correct credentials are refused
        // with stale=true, and every later check proceeds normally.
        if (why.empty() && m_scenario.quirks.digestStale && !m_staleSent) {
            // The credentials were right, but the camera wants a fresh nonce once.
            m_staleSent = true;
            stale = true;
            why = "stale nonce";
        }
        if (!why.empty()) {
            rec.fault = "http:401";
            m_log.push_back(std::move(rec));
            HttpReply r;
            r.status = 401;
            r.contentType = "text/plain; charset=utf-8";
            // Each challenge gets its own WWW-Authenticate header, and ", stale=true" is appended
            // only on the stale refusal.
            for (auto& c : digestChallenges()) {
                r.headers.emplace_back("WWW-Authenticate", stale ? c + ", stale=true" : std::move(c));
            }
            r.body = "Unauthorized\n";
            return r;
        }
    }
    if (envelopeFault) {
        rec.fault = faultName(*envelopeFault);
        m_log.push_back(std::move(rec));
        return soapReply(std::unexpected(*envelopeFault));
    }

    std::string username;
    const std::string why = checkUsernameToken(parsed->doc.root(), username);
    const auto header = parsed->doc.root().child("Header", xml::kSoapNs);
    rec.securityHeader = header && header.child("Security", xml::kWsseNs);
    rec.username = username;
    rec.authenticated = why.empty();
    // A failed or missing token does not block GetSystemDateAndTime in the device namespace, but
    // the record still logs it as unauthenticated.
    const bool open = rec.operation == "GetSystemDateAndTime" && parsed->op.ns() == xml::kDeviceNs;
    if (!why.empty() && !open) {
        auto fault = notAuthorized("Sender not Authorized");
        // The quirk sends the same SOAP fault with HTTP 401 instead of the status soapReply()
        // would choose.
        if (m_scenario.quirks.tokenFailureUnauthorized) fault.error().httpStatus = 401;
        rec.fault = faultName(fault.error());
        m_log.push_back(std::move(rec));
        return soapReply(fault);
    }
    const Operation* row = findOperation(rec.service, rec.operation);
    // An unknown operation has no row, so it passes here and is answered by dispatch() as not
    // supported. Unauthenticated requests reach this point only for the open operation, which does
    // not change the camera.
    if (row && row->changes && rec.authenticated && levelOf(username) != "Administrator") {
        const auto fault = notAuthorized("The account may not change the camera");
        rec.fault = faultName(fault.error());
        m_log.push_back(std::move(rec));
        return soapReply(fault);
    }

    std::optional<OperationFault> fault = takeFault(rec.service, rec.operation);
    m_log.push_back(std::move(rec));
    // The record was just appended, so its global index is m_logBase plus its position in m_log.
    const std::size_t logIndex = m_logBase + m_log.size() - 1;

    // The reply carries only a wait and a resume closure. By the time the closure runs this lock
    // has been released, so it relocks m_mu. It captures the parsed request and a copy of the
    // fault, so the fault's action still applies after the delay.
    if (fault && fault->delay > base::Duration::zero()) {
        HttpReply r;
        r.wait = fault->delay;
        r.resume = [this, rc, parsed, logIndex, fault] {
            Lock relock(m_mu);
            return finish(rc, parsed, logIndex, fault);
        };
        return r;
    }
    return finish(rc, parsed, logIndex, fault);
}

Camera::Impl::HttpReply Camera::Impl::finish(const RequestContext& rc, const std::shared_ptr<Parsed>& request,
                                             std::size_t logIndex, std::optional<OperationFault> fault) {
    auto answerFault = [&]() {
        SoapFault f{fault->code, {}, fault->reason};
        if (!fault->subcode.empty()) f.subcodes.push_back(fault->subcode);
        note(logIndex, faultName(f));
        return soapReply(std::unexpected(f));
    };
    auto dropReply = [&](std::string what) {
        note(logIndex, std::move(what));
        HttpReply r;
        r.drop = true;
        return r;
    };
    // No fault, like a plain Delay, falls through to the normal dispatch at the end.
    const FaultAction action = fault ? fault->action : FaultAction::Delay;
    switch (action) {
        case FaultAction::Fault:
            return answerFault();
        case FaultAction::Drop:
            return dropReply("drop");
        case FaultAction::Redirect: {
            note(logIndex, "redirect");
            HttpReply r;
            r.status = 307;
            r.contentType = "text/plain; charset=utf-8";
            std::string location = fault->location;
            if (location.empty()) {
                location =
                    "https://" +
                    base::joinHostPort(m_scenario.listenAddress, std::to_string(m_scenario.protocols.https.port)) +
                    rc.target;
            }
            r.headers.emplace_back("Location", location);
            r.body = "Temporary Redirect\n";
            return r;
        }
        // The handler runs and its effects stay, then the injected fault is returned. If the
        // handler itself faulted, that real fault is answered instead.
        case FaultAction::CommitThenFail: {
            const Answer done = dispatch(rc, request->op);
            if (!done) {
                note(logIndex, faultName(done.error()));
                return soapReply(done);
            }
            return answerFault();
        }
        // The handler's changes persist and the connection is dropped without an answer. Any
        // listener restart the operation requested still runs afterwards.
        case FaultAction::CommitThenDrop: {
            const Answer done = dispatch(rc, request->op);
            HttpReply r = dropReply(done ? "drop" : faultName(done.error()));
            r.after = takeRestart();
            return r;
        }
        // Answers an empty response element without running the handler, so device GetHostname
        // gets "<tds:GetHostnameResponse/>". An unknown service has no prefix and falls through to
        // normal dispatch, which reports it as not supported.
        case FaultAction::Ignore: {
            note(logIndex, "ignore");
            const auto service = serviceName(request->op.ns());
            const auto prefix = servicePrefix(service);
            if (prefix.empty()) break;
            return soapReply("<" + std::string(prefix) + ":" + std::string(request->op.localName()) + "Response/>");
        }
        case FaultAction::Hold: {
            // The entry in m_held is what the resume closure in holdReply() polls through its
            // released and dropped flags. Without commit, the handler runs only after release.
            auto held = std::make_shared<HeldRequest>();
            held->operation = std::string(request->op.localName());
            m_held.push_back(held);
            note(logIndex, "hold");
            if (!fault->commit) return holdReply(rc, request, held, nullptr);
            // The work is done and the answer made now; only sending it waits.
            auto prepared = std::make_shared<HttpReply>(soapReply(dispatch(rc, request->op)));
            prepared->after = takeRestart();
            return holdReply(rc, request, held, std::move(prepared));
        }
        case FaultAction::Oversized: {
            note(logIndex, "oversized");
            HttpReply r = soapReply(dispatch(rc, request->op));
            // Trailing white space after the root element keeps the document well-formed.
            if (r.body.size() < fault->size) r.body.append(fault->size - r.body.size(), ' ');
            r.after = takeRestart();
            return r;
        }
        case FaultAction::Delay:
            break;
    }
    const Answer answer = dispatch(rc, request->op);
    if (!answer) note(logIndex, faultName(answer.error()));
    HttpReply r = soapReply(answer);
    r.after = takeRestart();
    return r;
}

// Each poll that finds the request neither released nor dropped returns a fresh wait reply of
// kPollHeld with the same captures. Dropped is checked first, so it wins if both flags are set. A
// prepared answer is sent as built, while otherwise the handler runs at release time under the
// lock.
Camera::Impl::HttpReply Camera::Impl::holdReply(const RequestContext& rc, const std::shared_ptr<Parsed>& request,
                                                std::shared_ptr<HeldRequest> held,
                                                std::shared_ptr<const HttpReply> prepared) {
    // Polled on the network thread, so a held answer never stops other connections.
    HttpReply r;
    r.wait = kPollHeld;
    r.resume = [this, rc, request, held, prepared]() -> HttpReply {
        Lock lock(m_mu);
        if (held->dropped) {
            HttpReply gone;
            gone.drop = true;
            return gone;
        }
        if (!held->released) return holdReply(rc, request, held, prepared);
        if (prepared) return *prepared;
        HttpReply out = soapReply(dispatch(rc, request->op));
        out.after = takeRestart();
        return out;
    };
    return r;
}

// Calls refreshKeys() before any handler runs. The advertised check applies only to media and
// media2; device and advanced security operations are dispatched whatever the scenario advertises.
Answer Camera::Impl::dispatch(const RequestContext& rc, const xml::Element& op) {
    refreshKeys();
    const std::string service = serviceName(op.ns());
    const Operation* row = findOperation(service, op.localName());
    if (!row) return notSupported("The operation " + std::string(op.localName()) + " is not supported");
    // A camera without the service does not answer its operations either.
    if ((service == "media" && !m_scenario.services.media.advertised) ||
        (service == "media2" && !m_scenario.services.media2.advertised)) {
        return notSupported("The camera has no " + service + " service");
    }
    return row->handler(*this, rc, op);
}

// The exchanges clear both flags, so each requested restart is handed out once. Without a server,
// the flags are still cleared and nothing is returned. The closure captures the raw server
// pointer, which listeners to restart and the outage length, and runs as the reply's after-action.
std::function<void()> Camera::Impl::takeRestart() {
    if (!m_restartHttp && !m_restartHttps) return {};
    const bool http = std::exchange(m_restartHttp, false);
    const bool https = std::exchange(m_restartHttps, false);
    const base::Duration outage = m_scenario.timing.restart;
    Server* server = m_server.get();
    if (!server) return {};
    return [server, http, https, outage] { server->restart(http, https, outage); };
}

}  // namespace camsim
