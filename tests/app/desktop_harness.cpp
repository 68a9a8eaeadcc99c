// SPDX-License-Identifier: Apache-2.0
#include "app/desktop_harness.h"

#include <algorithm>

#include <QApplication>
#include <QTest>

#include "credentials/credentials.h"

namespace apptest {

// Builds the vault as four lambdas that capture this, so the FakeVault must outlive every desktop
// using them; Harness holds it in a shared_ptr member. Each lambda locks m_mu because lookups may
// come from background tasks as well as the GUI thread.
app::Vault FakeVault::functions() {
    app::Vault v;
    v.load = [this](const base::Context&, std::string_view url, std::string_view user) -> base::Result<std::string> {
        std::lock_guard lock(m_mu);
        // Only password loads add to loads(). Both password and pin lookups record their thread,
        // so lookups() and lookupsOn count both kinds.
        ++m_loads;
        m_lookupThreads.push_back(std::this_thread::get_id());
        // The thread is recorded before the failure check, so lookups against a failing vault
        // still count.
        if (m_failLoads) return base::fail(credentials::errVaultUnavailable());
        auto it = m_passwords.find({std::string(url), std::string(user)});
        // A missing entry fails with NotFound, unlike failLoads, which reports the vault as
        // unavailable.
        if (it == m_passwords.end()) return base::fail("no stored password", base::ErrorKind::NotFound);
        return it->second;
    };
    v.loadPin = [this](const base::Context&, std::string_view url, std::string_view user) -> base::Result<base::Bytes> {
        std::lock_guard lock(m_mu);
        m_lookupThreads.push_back(std::this_thread::get_id());
        if (m_failLoads) return base::fail(credentials::errVaultUnavailable());
        auto it = m_pins.find({std::string(url), std::string(user)});
        if (it == m_pins.end()) return base::fail("no stored pin", base::ErrorKind::NotFound);
        return it->second;
    };
    v.save = [this](const base::Context&, std::string_view url, std::string_view user,
                    std::string_view password) -> base::Result<void> {
        std::lock_guard lock(m_mu);
        // With failSaves set, both password and pin saves fail before anything is stored.
        if (m_saveError) return base::fail(*m_saveError);
        m_passwords[{std::string(url), std::string(user)}] = std::string(password);
        return {};
    };
    v.savePin = [this](const base::Context&, std::string_view url, std::string_view user,
                       base::ByteView pin) -> base::Result<void> {
        std::lock_guard lock(m_mu);
        if (m_saveError) return base::fail(*m_saveError);
        // Copies the viewed bytes, since the caller's buffer need not outlive the call.
        m_pins[{std::string(url), std::string(user)}] = base::Bytes(pin.begin(), pin.end());
        return {};
    };
    return v;
}

void FakeVault::storePassword(const std::string& url, const std::string& user, std::string password) {
    std::lock_guard lock(m_mu);
    m_passwords[{url, user}] = std::move(password);
}

void FakeVault::storePin(const std::string& url, const std::string& user, base::Bytes pin) {
    std::lock_guard lock(m_mu);
    m_pins[{url, user}] = std::move(pin);
}

std::optional<std::string> FakeVault::password(const std::string& url, const std::string& user) const {
    std::lock_guard lock(m_mu);
    auto it = m_passwords.find({url, user});
    if (it == m_passwords.end()) return std::nullopt;
    return it->second;
}

std::optional<base::Bytes> FakeVault::pin(const std::string& url, const std::string& user) const {
    std::lock_guard lock(m_mu);
    auto it = m_pins.find({url, user});
    if (it == m_pins.end()) return std::nullopt;
    return it->second;
}

void FakeVault::failSaves(std::string text) {
    std::lock_guard lock(m_mu);
    m_saveError = std::move(text);
}

void FakeVault::failLoads() {
    std::lock_guard lock(m_mu);
    m_failLoads = true;
}

int FakeVault::loads() const {
    std::lock_guard lock(m_mu);
    return m_loads;
}

// Counts every recorded password and pin lookup made on the given thread.
int FakeVault::lookupsOn(std::thread::id thread) const {
    std::lock_guard lock(m_mu);
    return static_cast<int>(std::ranges::count(m_lookupThreads, thread));
}

int FakeVault::lookups() const {
    std::lock_guard lock(m_mu);
    return static_cast<int>(m_lookupThreads.size());
}

Harness::Harness() = default;

QString Harness::settingsFile() const {
    return dir.filePath(QStringLiteral("preferences.ini"));
}

// Each desktop reads preferences.ini in the harness folder, so a second desktop from the same
// harness sees what an earlier one stored. The fake vault and prompter are used unless the
// corresponding flag asks for the real ones.
std::unique_ptr<app::desktop> Harness::makeDesktop(base::Duration deadline) {
    app::desktop::Dependencies deps;
    deps.settings = std::make_shared<QSettings>(settingsFile(), QSettings::IniFormat);
    if (!useSystemVault) deps.vault = vault->functions();
    if (!useDialogs) deps.prompter = prompter;
    deps.operationDeadline = deadline;
    return std::make_unique<app::desktop>(qApp, std::move(deps));
}

// Returns at once when idle. Otherwise it waits for operationFinished. If the operation ends
// between the busy check and the spy's creation, the wait times out, but the final busy check
// still reports success.
bool waitForOperation(app::desktop& d, int timeoutMs) {
    if (!d.busy()) return true;
    QSignalSpy finished(&d, &app::desktop::operationFinished);
    return finished.wait(timeoutMs) || !d.busy();
}

}  // namespace apptest
