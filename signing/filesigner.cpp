#include "signing/filesigner.h"

#include "signing/openssltypes.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace signing {

namespace {

// A pass phrase nobody can give: the key is refused.
int noPassPhrase(char*, int, int, void*) {
    return -1;
}

QByteArray readPem(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString().toLower());
        return QByteArray();
    }
    return file.readAll();
}

} // namespace

QString keyExposureWarning(const QString& keyPath) {
    const QFileDevice::Permissions permissions = QFileInfo(keyPath).permissions();
    if (permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        return QStringLiteral("Warning: the key %1 can be read by other users of this computer").arg(keyPath);
    return QString();
}

bool signFile(const QString& path, const QString& keyPath, const QString& certPath, const QString& sigPath,
              QString* error, PassPhrase passPhrase, station::TakenName taken, Signer* signer) {
    auto failed = [&](const QString& why) {
        *error = why;
        ERR_clear_error();
        return false;
    };
    const QByteArray keyPem = readPem(keyPath, error);
    if (keyPem.isEmpty())
        return failed(error->isEmpty() ? QStringLiteral("%1 holds no key").arg(keyPath) : *error);
    BioPtr keyBio(BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(
        keyBio.get(), nullptr, passPhrase == PassPhrase::Refuse ? noPassPhrase : nullptr, nullptr));
    if (!key)
        return failed(passPhrase == PassPhrase::Refuse
                          ? QStringLiteral("%1 holds no private key that can be read without a pass phrase")
                                .arg(keyPath)
                          : QStringLiteral("%1 holds no private key that can be read").arg(keyPath));

    const QString certFile = certPath.isEmpty() ? keyPath : certPath;
    const QByteArray certPem = certPath.isEmpty() ? keyPem : readPem(certPath, error);
    if (certPem.isEmpty())
        return failed(*error);
    BioPtr certBio(BIO_new_mem_buf(certPem.constData(), static_cast<int>(certPem.size())));
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return failed(QStringLiteral("%1 holds no certificate").arg(certFile));
    // The certificates after the signer's (its issuers) go into the signature, for the chain.
    X509StackPtr chain(sk_X509_new_null());
    while (X509* more = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr))
        sk_X509_push(chain.get(), more);
    ERR_clear_error();
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return failed(
            QStringLiteral("the key %1 does not belong to the certificate of %2").arg(keyPath, certFile));

    BioPtr content(BIO_new_file(QFile::encodeName(path).constData(), "rb"));
    if (!content)
        return failed(QStringLiteral("cannot read %1").arg(path));
    CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_DETACHED));
    if (!cms)
        return failed(QStringLiteral("cannot sign %1").arg(path));
    BioPtr out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1)
        return failed(QStringLiteral("cannot sign %1").arg(path));
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    const station::NewFile written =
        station::writeNewFile(sigPath, QByteArray(data, static_cast<int>(length)), taken);
    if (!written.ok)
        return failed(written.error);
    if (signer)
        *signer = signerOf(cert.get());
    ERR_clear_error();
    return true;
}

} // namespace signing
