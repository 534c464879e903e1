#pragma once

#include <QString>

// Certificates for the TLS tests, made by openssl in a fresh directory under /tmp that the
// servers' OS users can reach: a CA, a server certificate it signs for the address 127.0.0.1 only, a
// client certificate it signs for the database user "tlsclient", and a second CA that signs
// nothing of these. The directory goes when the object does.
class TestCertificates
{
public:
    TestCertificates() = default;
    TestCertificates(const TestCertificates &) = delete;
    TestCertificates &operator=(const TestCertificates &) = delete;
    ~TestCertificates();

    // False with openssl's output when a certificate cannot be made.
    bool make(QString *error);
    // Hands the server's key to the OS user a server runs as when root (any other user runs the
    // servers as itself and keeps the key), readable by its owner only (the servers refuse a key
    // that others can read).
    bool giveServerKeyTo(const char *owner) const;

    QString directory() const { return m_dir; }
    QString caCert() const { return file("ca.crt"); }
    QString otherCaCert() const { return file("other-ca.crt"); }
    QString serverCert() const { return file("server.crt"); }
    QString serverKey() const { return file("server.key"); }
    QString clientCert() const { return file("client.crt"); }
    QString clientKey() const { return file("client.key"); }

private:
    QString file(const char *name) const { return m_dir + QLatin1Char('/') + QLatin1String(name); }

    QString m_dir;
};
