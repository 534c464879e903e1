#pragma once

#include "engine/Params.h"

#include <QByteArray>

namespace engine {

// How a server connection uses TLS, with libpq's names for the modes, from the laxest to the
// strictest.
enum class SslMode {
    Unset,       // no SSL MODE line: the client library's own default
    Disable,     // never TLS
    Allow,       // TLS if the server offers it (for MariaDB the same as Prefer)
    Prefer,      // TLS if the server offers it
    Require,     // TLS or no connection; the certificate is not checked
    VerifyCa,    // TLS with a certificate signed by SSL CA
    VerifyFull,  // as VerifyCa, and the certificate names the server
};

// The alias parameters SSL MODE, SSL CA, SSL CERT and SSL KEY. The file parameters hold paths
// as written (empty when not given).
struct TlsSettings
{
    SslMode mode = SslMode::Unset;
    QByteArray modeName;  // as libpq spells it; empty for Unset
    QByteArray caFile;
    QByteArray certFile;
    QByteArray keyFile;

    bool verifiesCertificate() const { return mode == SslMode::VerifyCa || mode == SslMode::VerifyFull; }
};

// Reads the TLS parameters of an alias. An SSL MODE outside libpq's list, or a file that cannot
// be read, throws EngineError(ConnectFailed) with a message naming the parameter; no file's
// contents are read into a message.
TlsSettings readTlsSettings(const ParamList &params);

}  // namespace engine
