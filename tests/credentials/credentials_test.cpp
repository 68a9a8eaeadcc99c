// SPDX-License-Identifier: Apache-2.0
// Runs against a real Secret Service in a private session (with_keyring.sh).
#include "credentials/credentials.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "credentials/vault.h"
#include "support/test_ca.h"

namespace credentials {
namespace {

using namespace std::chrono_literals;

// Each vault call gets a fresh background context limited to 30 seconds, so a Secret Service that
// never answers fails the call instead of hanging the test.
base::Context ctx() {
    return base::Context::background().withTimeout(30s);
}

// Label and attributes of one keyring item as libsecret reports them, used to check what the vault
// writes besides the secret itself.
struct StoredItem {
    std::string label;
    std::map<std::string, std::string> attributes;
};

// Every item the keyring holds for (service, account), read past the product's own code.
std::vector<StoredItem> storedItems(std::string_view service, std::string_view account) {
    // The schema names only the service and account attributes; SECRET_SCHEMA_DONT_MATCH_NAME lets
    // the search match items whatever schema name they were stored under.
    SecretSchema any{};
    any.name = "any";
    any.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    any.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    any.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    const std::string svc(service);
    const std::string acct(account);
    GError* err = nullptr;
    // SECRET_SEARCH_ALL returns every matching item, not just the first, so a duplicate entry
    // shows up as a second element; with no match the list is null and the loop adds nothing.
    GList* found = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, &err, "service", svc.c_str(),
                                               "account", acct.c_str(), nullptr);
    // A search error fails the test but does not stop it: the error is freed and whatever was
    // found is still returned.
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
    std::vector<StoredItem> items;
    for (GList* l = found; l; l = l->next) {
        auto* item = static_cast<SecretRetrievable*>(l->data);
        StoredItem s;
        // The label and the attribute table are owned copies, so they are released once copied
        // into the StoredItem.
        gchar* label = secret_retrievable_get_label(item);
        s.label = label;
        g_free(label);
        GHashTable* attrs = secret_retrievable_get_attributes(item);
        GHashTableIter it;
        gpointer k = nullptr;
        gpointer v = nullptr;
        g_hash_table_iter_init(&it, attrs);
        while (g_hash_table_iter_next(&it, &k, &v))
            s.attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(attrs);
        items.push_back(std::move(s));
    }
    // Frees the list and drops the reference on each item it held.
    g_list_free_full(found, g_object_unref);
    return items;
}

TEST(Account, DigestsURLZeroByteAndUsername) {
    // The zero byte keeps ("ab", "c") and ("a", "bc") apart.
    EXPECT_EQ(account("ab", "c"), "6c032e631d39a14d85aff7e319546af701e26c97b57ca95fbfe9c6ba855f67bf");
    EXPECT_EQ(account("a", "bc"), "40bb547d936bbd31318ee37ac8799e7ecbb22eda2651f65e3214bffb8ce97bb4");
}

TEST(Vault, PasswordsRoundTripAndOverwriteOneEntry) {
    const std::string url = "https://cam-overwrite.example/onvif/device_service";
    // Each test uses its own camera host, so entries left by one test do not collide with another
    // test's in the shared keyring.
    ASSERT_TRUE(Save(ctx(), url, "admin", "first"));
    auto got = Load(ctx(), url, "admin");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "first");

    // Stored as typed: blanks, non-ASCII text and control bytes survive.
    const std::string typed = std::string(" p\xC3\xA4ss \xE2\x82\xAC\x01 ") + '\0' + "tail ";
    // Saving again for the same URL and user replaces the first password, and the single-item
    // check below confirms it was not added beside it.
    ASSERT_TRUE(Save(ctx(), url, "admin", typed));
    got = Load(ctx(), url, "admin");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, typed);

    // One entry, and it names neither camera nor user.
    const auto acct = account(url, "admin");
    const auto items = storedItems(kPasswordService, acct);
    ASSERT_EQ(items.size(), 1u);
    // The label is the service name, a colon and the account string, so it carries only the
    // derived account.
    EXPECT_EQ(items[0].label, std::string(kPasswordService) + ":" + acct);
    // No attribute value may contain the host or the user name in plain text.
    for (const auto& [key, value] : items[0].attributes) {
        EXPECT_EQ(value.find("cam-overwrite"), std::string::npos) << key;
        EXPECT_EQ(value.find("admin"), std::string::npos) << key;
    }
}

TEST(Vault, PinsRoundTripBesidePasswords) {
    const std::string url = "https://cam-pin.example/onvif/device_service";
    // A real camera certificate as the pin.
    const auto cert = support::selfSigned({.subject = "CN=cam-pin", .ipAddresses = {"192.0.2.30"}});
    // Pin and password are saved under different services with the same account, so saving one
    // must leave the other readable.
    ASSERT_TRUE(SavePin(ctx(), url, "admin", cert.der));
    ASSERT_TRUE(Save(ctx(), url, "admin", "secret"));

    const auto pin = LoadPin(ctx(), url, "admin");
    ASSERT_TRUE(pin) << pin.error().text();
    EXPECT_EQ(*pin, cert.der);
    const auto password = Load(ctx(), url, "admin");
    ASSERT_TRUE(password) << password.error().text();
    EXPECT_EQ(*password, "secret");

    // The stored form is one line of standard Base64.
    const auto raw = Get(ctx(), kPinService, account(url, "admin"));
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(base::toString(*raw), base::base64Encode(cert.der));
}

TEST(Vault, MissingEntriesAreNotFound) {
    // This host is never saved, so both lookups must report NotFound rather than some other error.
    const std::string url = "https://cam-missing.example/";
    const auto password = Load(ctx(), url, "admin");
    ASSERT_FALSE(password);
    EXPECT_TRUE(password.error().is(base::ErrorKind::NotFound)) << password.error().text();
    const auto pin = LoadPin(ctx(), url, "admin");
    ASSERT_FALSE(pin);
    EXPECT_TRUE(pin.error().is(base::ErrorKind::NotFound)) << pin.error().text();

    // The same characters split differently are another account.
    ASSERT_TRUE(SavePin(ctx(), "ab", "c", base::toBytes("pin")));
    const auto shifted = LoadPin(ctx(), "a", "bc");
    ASSERT_FALSE(shifted);
    EXPECT_TRUE(shifted.error().is(base::ErrorKind::NotFound)) << shifted.error().text();
}

TEST(Vault, SizeLimitsOfTheVaultLayer) {
    const std::string url = "https://cam-limits.example/";
    // Something stored earlier must survive a refused overwrite.
    ASSERT_TRUE(SavePin(ctx(), url, "admin", base::toBytes("earlier")));
    struct Case {
        const char* name;
        std::function<base::Result<void>()> save;
        bool ok;
    };
    // The refused pin case writes to "admin", the account that already holds "earlier", so the
    // checks below show that a refusal leaves the earlier value in place.
    const Case cases[] = {
        {"password of 2560 bytes", [&] { return Save(ctx(), url, "p", std::string(2560, 'x')); }, true},
        {"password of 2561 bytes", [&] { return Save(ctx(), url, "p", std::string(2561, 'x')); }, false},
        // 1920 bytes of DER make exactly 2560 Base64 characters; one more byte makes 2564.
        {"pin of 1920 bytes", [&] { return SavePin(ctx(), url, "q", base::Bytes(1920, 0xA5)); }, true},
        {"pin of 1921 bytes", [&] { return SavePin(ctx(), url, "admin", base::Bytes(1921, 0xA5)); }, false},
        {"service of 511 bytes", [&] { return Set(ctx(), std::string(511, 's'), "a", base::toBytes("v")); }, true},
        {"service of 512 bytes", [&] { return Set(ctx(), std::string(512, 's'), "a", base::toBytes("v")); }, false},
    };
    // SCOPED_TRACE tags every failure with the case name; each refused save must carry exactly the
    // text the Set layer gives for oversized data.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.save();
        if (c.ok) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            // ASSERT_FALSE stops the test on an unexpected success, because a successful result
            // has no error to read.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "data passed to Set was too big");
        }
    }
    // The accepted 1920-byte pin stored under "q" must read back whole.
    const auto big = LoadPin(ctx(), url, "q");
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(*big, base::Bytes(1920, 0xA5));
    const auto kept = LoadPin(ctx(), url, "admin");
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, base::toBytes("earlier"));
}

TEST(Vault, HandEditedPinThatIsNotBase64) {
    const std::string url = "https://cam-edited.example/";
    // Set writes the text directly under the pin service, as a hand edit would; "*" and "!" are
    // outside the Base64 alphabet.
    ASSERT_TRUE(Set(ctx(), kPinService, account(url, "admin"), base::toBytes("not*base64!")));
    const auto pin = LoadPin(ctx(), url, "admin");
    ASSERT_FALSE(pin);
    // A pin that cannot be decoded must fail with something other than NotFound, so a damaged
    // entry is not mistaken for an absent one.
    EXPECT_FALSE(pin.error().is(base::ErrorKind::NotFound)) << pin.error().text();
}

TEST(Vault, EndsWithTheCallersContext) {
    // The context is cancelled before Load starts, so Load must fail with the cancellation error
    // rather than a vault error.
    auto [canceled, cancel] = base::Context::background().withCancel();
    cancel();
    const auto got = Load(canceled, "https://cam.example/", "admin");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(base::errCanceled())) << got.error().text();
}

}  // namespace
}  // namespace credentials
