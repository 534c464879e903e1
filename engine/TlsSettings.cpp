#include "engine/TlsSettings.h"

#include "engine/EngineError.h"

#include <QFile>
#include <QFileInfo>

#include <array>

namespace engine {

namespace {

struct ModeName
{
    const char *name;
    SslMode mode;
};

// The order here is also the order in which the error message lists the accepted modes.
constexpr std::array<ModeName, 6> modeNames{{
    {"disable", SslMode::Disable},
    {"allow", SslMode::Allow},
    {"prefer", SslMode::Prefer},
    {"require", SslMode::Require},
    {"verify-ca", SslMode::VerifyCa},
    {"verify-full", SslMode::VerifyFull},
}};

QString paramValue(const ParamList &params, const char *name)
{
    return findParam(params, QLatin1String(name)).value_or(QString()).trimmed();
}

// The path of a file parameter, after making sure it names a file this user can read: the
// client libraries' own messages for that come late and do not say which parameter was wrong.
QByteArray readableFile(const ParamList &params, const char *name)
{
    const QString path = paramValue(params, name);
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    QString why;
    if (!info.exists())
        why = QStringLiteral("No such file");
    else if (!info.isFile())
        why = QStringLiteral("Not a regular file");
    else if (QFile file(path); !file.open(QIODevice::ReadOnly))
        why = file.errorString();
    if (!why.isEmpty())
        throw EngineError(ErrorCode::ConnectFailed,
                          {QStringLiteral("%1: cannot read the file \"%2\" (%3)").arg(QLatin1String(name), path, why)});
    return QFile::encodeName(path);
}

}  // namespace

TlsSettings readTlsSettings(const ParamList &params)
{
    TlsSettings settings;
    if (const QString mode = paramValue(params, "SSL MODE"); !mode.isEmpty()) {
        QStringList known;
        for (const ModeName &entry : modeNames) {
            known.append(QLatin1String(entry.name));
            if (mode.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
                settings.mode = entry.mode;
                settings.modeName = entry.name;
            }
        }
        if (settings.mode == SslMode::Unset)
            throw EngineError(
                ErrorCode::ConnectFailed,
                {QStringLiteral("SSL MODE \"%1\" is not one of %2").arg(mode, known.join(QStringLiteral(", ")))});
    }
    settings.caFile = readableFile(params, "SSL CA");
    settings.certFile = readableFile(params, "SSL CERT");
    settings.keyFile = readableFile(params, "SSL KEY");
    return settings;
}

}  // namespace engine
