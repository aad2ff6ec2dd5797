#include "signing/signaturecheck.h"

#include "signing/openssltypes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

namespace signing {

namespace {

// A signature is a few kilobytes; anything much larger is no signature, and is not read whole.
constexpr qint64 kMaxSignatureBytes = 1024 * 1024;

struct Trust {
    X509StorePtr store{X509_STORE_new()};
    X509StackPtr certificates{sk_X509_new_null()};
    std::vector<X509CrlPtr> crls;
};

// Every certificate of the folder (any file but *.crl, PEM, several to a file) and every revocation
// list (*.crl, PEM or DER). Files that hold neither (a README) are passed over.
Trust loadTrust(const QString& folder) {
    Trust trust;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo& entry : entries) {
        QFile file(entry.absoluteFilePath());
        if (entry.size() > kMaxSignatureBytes * 16 || !file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        BioPtr bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
        if (entry.suffix().compare(QLatin1String("crl"), Qt::CaseInsensitive) == 0) {
            bool any = false;
            while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
                trust.crls.emplace_back(crl);
                any = true;
            }
            if (!any) {
                BioPtr der(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
                if (X509_CRL* crl = d2i_X509_CRL_bio(der.get(), nullptr))
                    trust.crls.emplace_back(crl);
            }
        } else {
            while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(trust.store.get(), cert);
                sk_X509_push(trust.certificates.get(), cert); // the stack owns the reference
            }
        }
        ERR_clear_error(); // the end of a PEM file reads as an error
    }
    return trust;
}

QString nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    return bioText(bio.get());
}

QString commonName(const X509_NAME* name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return nameText(name);
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0)
        return nameText(name);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

QString timeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (!ASN1_TIME_to_tm(time, &tm))
        return QStringLiteral("(unknown)");
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return QString::fromLatin1(text);
}

bool allowsCodeSigning(X509* cert) {
    const uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
        return false;
    return !(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE);
}

// The revocation lists that `issuer` signed and that name `cert` as revoked.
bool isRevoked(X509* cert, X509* issuer, const Trust& trust) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    for (const X509CrlPtr& crl : trust.crls) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0)
            continue;
        // A list its issuer did not sign says nothing.
        if (!key || X509_CRL_verify(crl.get(), key) != 1)
            continue;
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1)
            return true;
    }
    ERR_clear_error();
    return false;
}

// Why the signer's certificate `signer` is not trusted, or empty. `untrusted` are the certificates the
// signature carries (intermediates).
QString certificateProblem(X509* signer, STACK_OF(X509) * untrusted, const Trust& trust,
                           const QString& folder) {
    const QString cn = commonName(X509_get_subject_name(signer));
    if (sk_X509_num(trust.certificates.get()) == 0)
        return QStringLiteral("signed by %1, but the trust folder %2 holds no certificate").arg(cn, folder);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!X509_STORE_CTX_init(ctx.get(), trust.store.get(), signer, untrusted))
        return QStringLiteral("signed by %1, whose certificate cannot be checked").arg(cn);
    // Every certificate of the folder is trusted as it is: a station may trust a signing certificate
    // without its authority's.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        X509* at = X509_STORE_CTX_get_current_cert(ctx.get());
        if (!at)
            at = signer;
        // The certificate that failed: the signer's, or one of its issuers'.
        const QString whose =
            at == signer || X509_cmp(at, signer) == 0
                ? QStringLiteral("whose certificate")
                : QStringLiteral("whose issuer %1's certificate").arg(commonName(X509_get_subject_name(at)));
        ERR_clear_error();
        switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return QStringLiteral("signed by %1, %2 expired on %3")
                .arg(cn, whose, timeText(X509_get0_notAfter(at)));
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return QStringLiteral("signed by %1, %2 is not valid before %3")
                .arg(cn, whose, timeText(X509_get0_notBefore(at)));
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return QStringLiteral("signed by %1, whose certificate is not trusted by this station (trust "
                                  "folder %2)")
                .arg(cn, folder);
        default:
            return QStringLiteral("signed by %1, %2 does not verify: %3")
                .arg(cn, whose, QString::fromLatin1(X509_verify_cert_error_string(error)));
        }
    }
    // OpenSSL has no code-signing purpose to ask for: the usage is checked here.
    if (!allowsCodeSigning(signer))
        return QStringLiteral("signed by %1, whose certificate is not for code signing").arg(cn);
    X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    const int length = sk_X509_num(chain.get());
    for (int i = 0; i < length; ++i) {
        X509* cert = sk_X509_value(chain.get(), i);
        // The last one is trusted as it is; its own issuer is known only when it issued itself.
        X509* issuer = i + 1 < length ? sk_X509_value(chain.get(), i + 1) : cert;
        if (i + 1 == length && X509_check_issued(cert, cert) != X509_V_OK)
            continue;
        if (isRevoked(cert, issuer, trust)) {
            if (cert == signer || X509_cmp(cert, signer) == 0)
                return QStringLiteral("signed by %1, whose certificate was revoked").arg(cn);
            return QStringLiteral("signed by %1, whose issuer %2's certificate was revoked")
                .arg(cn, commonName(X509_get_subject_name(cert)));
        }
    }
    return QString();
}

} // namespace

Signer signerOf(X509* cert) {
    Signer signer;
    signer.subject = nameText(X509_get_subject_name(cert));
    signer.commonName = commonName(X509_get_subject_name(cert));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length))
        signer.fingerprint = QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length));
    return signer;
}

QString Signer::fingerprintText() const {
    return QString::fromLatin1(fingerprint.toHex(':').toUpper());
}

QString signaturePath(const QString& path) {
    return path + QStringLiteral(".sig");
}

namespace {

// A copy of the file at `path` in the temporary folder, written in blocks; null when it cannot be
// read or written whole.
std::shared_ptr<const CheckedCopy> copyForCheck(const QString& path) {
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return nullptr;
    auto copy =
        std::make_unique<QTemporaryFile>(QDir(QDir::tempPath()).filePath("tolvek-upgrade-checked-XXXXXX.fw"));
    if (!copy->open())
        return nullptr;
    QByteArray block(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(block.data(), block.size());
        if (got < 0)
            return nullptr;
        if (got == 0)
            break;
        if (copy->write(block.constData(), got) != got)
            return nullptr;
    }
    if (!copy->flush())
        return nullptr;
    copy->close(); // the name stays while the object lives; readers open it afresh
    return std::make_shared<const CheckedCopy>(std::move(copy));
}

} // namespace

SignatureCheck checkSignature(const QString& path, const SignaturePolicy& policy) {
    SignatureCheck check;
    const QString name = QFileInfo(path).fileName();
    const QString sigPath = signaturePath(path);
    const QString sigName = QFileInfo(sigPath).fileName();
    auto refuse = [&](const QString& why) {
        check.state = SignatureCheck::State::Refused;
        check.refusal = QStringLiteral("%1 is refused: %2").arg(name, why);
        ERR_clear_error();
        return check;
    };

    const QFileInfo sigInfo(sigPath);
    if (!sigInfo.exists()) {
        if (policy.requireSignature && !policy.allowUnsigned)
            return refuse(
                QStringLiteral("it is not signed, and this station takes only signed firmware files"));
        check.notice =
            policy.requireSignature
                ? QStringLiteral("Warning: %1 is not signed; taken although this station takes only "
                                 "signed firmware files (--allow-unsigned)")
                      .arg(name)
                : QStringLiteral("%1 is not signed").arg(name);
        return check;
    }

    QFile sigFile(sigPath);
    if (sigInfo.size() > kMaxSignatureBytes || !sigFile.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("its signature %1 cannot be read").arg(sigName));
    const QByteArray der = sigFile.readAll();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        return refuse(QStringLiteral("its signature %1 is not a detached CMS signature").arg(sigName));

    const Trust trust = loadTrust(policy.trustFolder);
    // The signer's certificate: carried by the signature, or one of the folder's.
    CMS_set1_signers_certs(cms.get(), trust.certificates.get(), 0);
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(infos) < 1)
        return refuse(QStringLiteral("its signature %1 has no signer").arg(sigName));
    X509StackPtr carried(CMS_get1_certs(cms.get()));
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        X509* cert = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, &cert, nullptr, nullptr);
        if (!cert)
            return refuse(QStringLiteral("signed by a certificate this station does not know"));
        if (i == 0)
            check.signer = signerOf(cert);
        const QString problem = certificateProblem(cert, carried.get(), trust, policy.trustFolder);
        if (!problem.isEmpty())
            return refuse(problem);
    }

    // The bytes are copied first and the copy verified: what is read later is what was checked.
    std::shared_ptr<const CheckedCopy> copy = copyForCheck(path);
    if (!copy)
        return refuse(QStringLiteral("it cannot be read, or copied into %1 to be checked")
                          .arg(QDir::toNativeSeparators(QDir::tempPath())));
    // The copy's bytes through the hash, in blocks, and the signature over them.
    BioPtr content(BIO_new_file(QFile::encodeName(copy->path()).constData(), "rb"));
    if (!content)
        return refuse(QStringLiteral("it cannot be read"));
    if (CMS_verify(cms.get(), trust.certificates.get(), trust.store.get(), content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return refuse(
            QStringLiteral("its contents do not match the signature by %1").arg(check.signer.commonName));
    ERR_clear_error();
    check.state = SignatureCheck::State::Verified;
    check.copy = std::move(copy);
    return check;
}

CheckedCopy::CheckedCopy(std::unique_ptr<QTemporaryFile> file) : m_file(std::move(file)) {}

CheckedCopy::~CheckedCopy() = default;

QString CheckedCopy::path() const {
    return m_file->fileName();
}

} // namespace signing
