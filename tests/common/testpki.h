/*
 * Builds small X.509 chains for tests: a TestCertificate describes what is wanted, make() turns it
 * into a TestIdentity, and that identity then serves as issuer for later certificates, as issuer
 * or entry of a revocation list, or as signer of a file. An authority therefore has to be made
 * before whatever it issues. Only make() uses the state of the object, its folder and its serial
 * counter; the static functions work from the identities and paths they are given. A failure to
 * make a key, sign, or open or write a file ends in std::runtime_error.
 */
#pragma once
// Certificates, keys and revocation lists made by the test itself with OpenSSL, into a folder of the
// test's own: an authority, signing certificates it issues (expired, not yet valid, without the
// code-signing usage, ...), and lists that revoke some of them. Keys are P-256: quick to make. The
// executable that includes this links OpenSSL::Crypto.

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// Copies share one key and one certificate through the shared pointers, and OpenSSL's own free
// functions run when the last copy goes.
struct TestIdentity {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::string keyPath;  // the private key, PEM (mode 0600)
    std::string certPath; // the certificate, PEM
};

struct TestCertificate {
    std::string commonName;
    // Both limits count days from the moment of make() and may be negative: -10 and -1 give an
    // expired certificate, 1 and 365 one that is not yet valid.
    long notBeforeDays = -1; // from now
    long notAfterDays = 365;
    bool authority = false;               // CA:TRUE, keyCertSign and cRLSign
    // Ignored for an authority, which gets no extended key usage at all; false yields
    // serverAuth,clientAuth instead.
    bool codeSigning = true;              // extended key usage codeSigning (signing certificates)
    // Borrowed, not owned: the identity pointed to must live until make() returns.
    const TestIdentity* issuer = nullptr; // nullptr: issued by itself
};

class TestPki {
public:
    // The folder has to exist already, because make() only opens files in it and throws when that
    // fails.
    explicit TestPki(std::string folder) : m_folder(std::move(folder)) {}

    // Makes the key and certificate, written as FOLDER/CN.key and FOLDER/CN.pem.
    TestIdentity make(const TestCertificate& wanted) {
        TestIdentity id;
        id.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!id.key)
            throw std::runtime_error("cannot make a key");
        X509* x = X509_new();
        // The shared pointer owns the certificate from here on, so a later throw frees it; x stays
        // as a plain alias for the calls below.
        id.cert.reset(x, X509_free);
        // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
        X509_set_version(x, 2);
        // Serials start at 1001 and differ within one TestPki, which matters because a revocation
        // list names certificates by serial alone.
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++m_serial);
        X509_gmtime_adj(X509_getm_notBefore(x), wanted.notBeforeDays * 86400L);
        X509_gmtime_adj(X509_getm_notAfter(x), wanted.notAfterDays * 86400L);
        // This is the certificate's own name object, so the entries added to it need no setting
        // back.
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Krenmar Test"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()), -1, -1,
                                   0);
        // Without an issuer the certificate stands in as its own, which is why its subject must be
        // filled in before the issuer name is copied from it.
        X509* issuerCert = wanted.issuer ? wanted.issuer->cert.get() : x;
        EVP_PKEY* issuerKey = wanted.issuer ? wanted.issuer->key.get() : id.key.get();
        X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
        X509_set_pubkey(x, id.key.get());
        X509V3_CTX ctx;
        // The context is an uninitialised local; this clears its configuration database pointer,
        // as the extensions come from plain strings.
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
        addExtension(x, &ctx, NID_basic_constraints,
                     wanted.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
        addExtension(x, &ctx, NID_key_usage,
                     wanted.authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
        if (!wanted.authority)
            addExtension(x, &ctx, NID_ext_key_usage,
                         wanted.codeSigning ? "codeSigning" : "serverAuth,clientAuth");
        // The identifier is a hash of the public key, so the key must have been set before this.
        addExtension(x, &ctx, NID_subject_key_identifier, "hash");
        // The signature covers everything set above; a field changed after this would make it
        // invalid.
        if (!X509_sign(x, issuerKey, EVP_sha256()))
            throw std::runtime_error("cannot sign a certificate");
        id.keyPath = m_folder + "/" + wanted.commonName + ".key";
        id.certPath = m_folder + "/" + wanted.commonName + ".pem";
        write(id.keyPath, [&](FILE* f) {
            return PEM_write_PrivateKey(f, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
        writeCertificate(id, id.certPath);
        return id;
    }

    // Writes `id`'s certificate (PEM) to `path`.
    static void writeCertificate(const TestIdentity& id, const std::string& path) {
        write(path, [&](FILE* f) { return PEM_write_X509(f, id.cert.get()); });
    }

    // Writes a revocation list by `issuer` that revokes `revoked` to `path` (PEM).
    static void writeCrl(const TestIdentity& issuer, const std::vector<const TestIdentity*>& revoked,
                         const std::string& path) {
        // The list is owned here, so it is freed on the throwing paths too.
        std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
        // As with certificates the number is one less than the version: 1 means a version 2 list.
        X509_CRL_set_version(crl.get(), 1);
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
        // Dating the list an hour back makes it current at once; the same time serves as the
        // revocation date of each entry.
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, -3600),
                                                                  ASN1_TIME_free);
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 30 * 86400L),
                                                                   ASN1_TIME_free);
        X509_CRL_set1_lastUpdate(crl.get(), now.get());
        X509_CRL_set1_nextUpdate(crl.get(), next.get());
        for (const TestIdentity* r : revoked) {
            X509_REVOKED* entry = X509_REVOKED_new();
            X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r->cert.get()));
            X509_REVOKED_set_revocationDate(entry, now.get());
            // The list takes ownership of the entry, so it is not freed here, while the serial and
            // date were copied into it.
            X509_CRL_add0_revoked(crl.get(), entry);
        }
        // Sorting changes the order of the encoded entries and so has to come before signing.
        X509_CRL_sort(crl.get());
        if (!X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()))
            throw std::runtime_error("cannot sign a revocation list");
        write(path, [&](FILE* f) { return PEM_write_X509_CRL(f, crl.get()); });
    }

    // Signs the file at `path` as `openssl cms -sign -binary -outform DER` does, into `sigPath`.
    static void sign(const std::string& path, const TestIdentity& signer, const std::string& sigPath) {
        BIO* in = BIO_new_file(path.c_str(), "rb");
        if (!in)
            throw std::runtime_error("cannot read " + path);
        // CMS_BINARY keeps line endings as they are, and CMS_DETACHED leaves the content out of
        // the signature file. The input is read completely during this call, so it can be freed
        // right after.
        CMS_ContentInfo* cms =
            CMS_sign(signer.cert.get(), signer.key.get(), nullptr, in, CMS_BINARY | CMS_DETACHED);
        BIO_free(in);
        if (!cms)
            throw std::runtime_error("cannot sign " + path);
        BIO* out = BIO_new_file(sigPath.c_str(), "wb");
        // An output that could not be opened counts as a failed write, so both objects are freed
        // before the one throw below.
        const int ok = out ? i2d_CMS_bio(out, cms) : 0;
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        if (ok != 1)
            throw std::runtime_error("cannot write " + sigPath);
    }

private:
    static void addExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
        if (!ext)
            throw std::runtime_error(std::string("cannot make the extension ") + value);
        // The certificate receives a copy, appended at the end by -1, so the original is freed
        // here.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }

    // Opens the file, lets the callable fill it and return 1 for success as the PEM writers do,
    // and closes it before any throw. Certificates and revocation lists get mode 0600 as well.
    template <typename Write> static void write(const std::string& path, Write w) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            throw std::runtime_error("cannot write " + path);
        const int ok = w(f);
        std::fclose(f);
        ::chmod(path.c_str(), 0600);
        if (ok != 1)
            throw std::runtime_error("cannot write " + path);
    }

    std::string m_folder;
    long m_serial = 1000;
};

} // namespace testsupport
