// SPDX-License-Identifier: Apache-2.0
#include "cli/openssl_ca.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "cli/process.h"

namespace clitest {

namespace {

// Path of the openssl binary from the build; every step of this CA runs it as a separate program.
const std::string kOpenSSL = OPENSSL_PROGRAM;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Its own configuration, so the machine's openssl.cnf adds nothing to what is issued.
std::string configuration(const std::string& dir) {
    // The [req] section drives the self-signed root, and [test_ca] drives openssl ca; its [leaf]
    // extensions give every issued certificate CA:FALSE and digitalSignature only, policy any
    // accepts any subject, and unique_subject = no lets the same subject be signed again.
    return "[req]\n"
           "distinguished_name = dn\n"
           "x509_extensions = root\n"
           "prompt = no\n"
           "[dn]\n"
           "CN = Signing Test Root\n"
           "[root]\n"
           "basicConstraints = critical,CA:TRUE\n"
           "keyUsage = critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier = hash\n"
           "[ca]\n"
           "default_ca = test_ca\n"
           "[test_ca]\n"
           "database = " +
           dir +
           "/index.txt\n"
           "new_certs_dir = " +
           dir +
           "\n"
           "serial = " +
           dir +
           "/serial\n"
           "default_md = sha256\n"
           "default_days = 30\n"
           "policy = any\n"
           "unique_subject = no\n"
           "x509_extensions = leaf\n"
           "[any]\n"
           "commonName = optional\n"
           "[leaf]\n"
           "basicConstraints = critical,CA:FALSE\n"
           "keyUsage = critical,digitalSignature\n"
           "authorityKeyIdentifier = keyid\n";
}

void openssl(const std::vector<std::string>& args) {
    const auto finished = runProgram(kOpenSSL, args, isolatedEnvironment());
    // The message names only the first argument, the openssl subcommand, followed by openssl's
    // stderr.
    if (finished.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + finished.err);
}

}  // namespace

OpenSSLCA::OpenSSLCA() {
    // mkdtemp replaces the XXXXXX in place, which is why the writable data() buffer is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-openssl-ca.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    std::ofstream(m_dir + "/ca.cnf") << configuration(m_dir);
    // openssl ca needs its index database and serial file to exist before the first issue; the
    // index starts empty.
    std::ofstream(m_dir + "/index.txt");
    std::ofstream(m_dir + "/serial") << "1000\n";
    // The root has a new P-256 key, left unencrypted by -nodes, and is valid for 3650 days, with
    // the extensions [req] names.
    openssl({"req", "-config", m_dir + "/ca.cnf", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", m_dir + "/root.key", "-out", m_dir + "/root.pem", "-days", "3650"});
}

OpenSSLCA::~OpenSSLCA() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(m_dir, ignored);
}

std::string OpenSSLCA::issueSigningChain(const std::string& csrPath) const {
    // -batch skips openssl's confirmation prompts; each call overwrites leaf.pem, which is what
    // lastLeafPEM reads back.
    openssl({"ca", "-batch", "-config", m_dir + "/ca.cnf", "-preserveDN", "-notext", "-in", csrPath, "-out",
             m_dir + "/leaf.pem", "-cert", m_dir + "/root.pem", "-keyfile", m_dir + "/root.key"});
    // The chain is the leaf first, then the root.
    return lastLeafPEM() + readAll(m_dir + "/root.pem");
}

std::string OpenSSLCA::lastLeafPEM() const {
    return readAll(m_dir + "/leaf.pem");
}

}  // namespace clitest
