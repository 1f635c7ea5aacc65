#include "packagesigner.h"

#include <QCryptographicHash>
#include <QFile>

#include <sodium.h>

PackageSigner::PackageSigner() {
    if (sodium_init() < 0)
        qFatal("libsodium cannot be initialised");
    m_publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    m_secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(m_publicKey.data()),
                        reinterpret_cast<unsigned char *>(m_secretKey.data()));
}

QString PackageSigner::keyLine() const {
    return QString::fromLatin1(m_publicKey.toBase64());
}

QByteArray PackageSigner::signatureFileOf(const QString &packagePath) const {
    QFile file(packagePath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    const QByteArray digest = hash.result();
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(digest.constData()), quint64(digest.size()),
                         reinterpret_cast<const unsigned char *>(m_secretKey.constData()));
    return signature.toBase64();
}

bool PackageSigner::signFile(const QString &packagePath, const QString &sigPath) const {
    const QByteArray content = signatureFileOf(packagePath);
    QFile out(sigPath.isEmpty() ? packagePath + QStringLiteral(".sig") : sigPath);
    return !content.isEmpty() && out.open(QIODevice::WriteOnly) && out.write(content) == content.size();
}

bool PackageSigner::writePem(const QString &path) const {
    // PKCS#8 of an Ed25519 key: a fixed header, then the 32-byte seed (libsodium's secret key
    // is the seed followed by the public key).
    const QByteArray der = QByteArray::fromHex("302e020100300506032b657004220420") + m_secretKey.left(32);
    const QByteArray pem = "-----BEGIN PRIVATE KEY-----\n" + der.toBase64() + "\n-----END PRIVATE KEY-----\n";
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(pem) == pem.size();
}
