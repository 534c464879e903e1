#include "engine/Alias.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace engine {

namespace {

// Counted in bytes before decoding and without the line ending: 65536 bytes pass, 65537 do not.
constexpr qsizetype maxLineBytes = 64 * 1024;

class AliasParser
{
public:
    explicit AliasParser(const QString &path) : m_path(path) {}

    QList<Alias> parse(const QByteArray &content)
    {
        QByteArrayView text(content);
        if (text.startsWith("\xEF\xBB\xBF"))
            text = text.sliced(3);
        int lineNumber = 0;
        for (qsizetype start = 0; start < text.size();) {
            ++lineNumber;
            qsizetype end = text.indexOf('\n', start);
            // A last line without a newline ends at the end of the text. For "a\nb" the second
            // line runs from 2 to 3, and start then becomes 4, which ends the loop.
            if (end < 0)
                end = text.size();
            QByteArrayView line = text.sliced(start, end - start);
            start = end + 1;
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.size() > maxLineBytes)
                malformed(lineNumber, QStringLiteral("line longer than 64 KiB"));
            parseLine(lineNumber, decode(lineNumber, line));
        }
        // No header follows the last section, so it has to be closed here or it would be lost.
        finishSection();
        return m_aliases;
    }

private:
    [[noreturn]] void fail(ErrorCode code, int lineNumber, const QString &what) const
    {
        throw EngineInitError(code, {QStringLiteral("%1:%2: %3").arg(m_path).arg(lineNumber).arg(what)});
    }
    [[noreturn]] void malformed(int lineNumber, const QString &what) const
    {
        fail(ErrorCode::ConfigMalformed, lineNumber, what);
    }

    QString decode(int lineNumber, QByteArrayView line) const
    {
        // Stateless makes a sequence cut off at the end of the line an error instead of input held
        // back for a next call. hasError() tells something only after the decoded result has been
        // turned into a QString.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(line);
        if (decoder.hasError())
            malformed(lineNumber, QStringLiteral("not valid UTF-8"));
        return text;
    }

    void parseLine(int lineNumber, const QString &rawLine)
    {
        const QString line = rawLine.trimmed();
        // Only the first non-blank character makes a comment; a ';' or '#' after a value stays
        // part of that value.
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            return;
        if (line.startsWith(u'['))
            startSection(lineNumber, line);
        else
            addParam(lineNumber, line);
    }

    void startSection(int lineNumber, const QString &line)
    {
        if (!line.endsWith(u']'))
            malformed(lineNumber, QStringLiteral("section name without closing ']'"));
        const QString name = line.mid(1, line.size() - 2).trimmed();
        if (name.isEmpty())
            malformed(lineNumber, QStringLiteral("empty section name"));
        // Closing the previous section first puts it into m_aliases, so the loop below also
        // catches [a] followed directly by [A].
        finishSection();
        for (const Alias &alias : std::as_const(m_aliases)) {
            if (alias.name.compare(name, Qt::CaseInsensitive) == 0)
                malformed(lineNumber, QStringLiteral("section [%1] named twice").arg(name));
        }
        m_current = Alias{name, {}, {}};
        m_sectionLine = lineNumber;
        m_driverLine = 0;
    }

    void addParam(int lineNumber, const QString &line)
    {
        // The first '=' separates, so a value may hold more of them: "OPT=a=b" gives the name OPT
        // and the value "a=b".
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            malformed(lineNumber, QStringLiteral("line without '='"));
        if (!m_current)
            malformed(lineNumber, QStringLiteral("parameter before any section"));
        const QString name = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (name.isEmpty())
            malformed(lineNumber, QStringLiteral("parameter without a name"));
        const bool isDriver = name.compare(u"DRIVER", Qt::CaseInsensitive) == 0;
        // DRIVER never enters params, so findParam() could not see a second one; a non-zero
        // m_driverLine shows it instead.
        if ((isDriver && m_driverLine != 0) || (!isDriver && findParam(m_current->params, name)))
            malformed(lineNumber, QStringLiteral("parameter %1 named twice in [%2]").arg(name, m_current->name));
        if (isDriver) {
            if (!isKnownDriver(value))
                fail(ErrorCode::UnknownDriver, lineNumber, QStringLiteral("unknown driver '%1'").arg(value));
            // Any case is accepted, but upper case is stored: "sqlite" becomes "SQLITE".
            m_current->driver = value.toUpper();
            m_driverLine = lineNumber;
        } else {
            m_current->params.append(Param{name, value});
        }
    }

    // Does nothing before the first header. A missing DRIVER is reported at the section's header
    // line, as no line of its own exists to point to.
    void finishSection()
    {
        if (!m_current)
            return;
        if (m_driverLine == 0)
            malformed(m_sectionLine, QStringLiteral("section [%1] has no DRIVER").arg(m_current->name));
        m_aliases.append(std::move(*m_current));
        m_current.reset();
    }

    QString m_path;
    QList<Alias> m_aliases;
    std::optional<Alias> m_current;
    int m_sectionLine = 0;
    // Line of the current section's DRIVER, 0 while there is none; lines count from 1, so 0 is
    // free for this.
    int m_driverLine = 0;
};

}  // namespace

// A parameter present with an empty value gives an empty string, not nullopt.
std::optional<QString> findParam(const ParamList &params, const QString &name)
{
    for (const Param &param : params) {
        if (param.name.compare(name, Qt::CaseInsensitive) == 0)
            return param.value;
    }
    return std::nullopt;
}

std::optional<quint16> findPort(const ParamList &params)
{
    const QString text = findParam(params, QStringLiteral("PORT")).value_or(QString()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Digits only: toUInt() alone would take "+80" and " 80", and wrapping to 16 bits would turn
    // 124247 into a port nobody meant.
    const bool isDigits = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    bool isNumber = false;
    const uint port = isDigits ? text.toUInt(&isNumber) : 0;
    if (!isNumber || port < 1 || port > 65535)
        throw EngineError(ErrorCode::ConnectFailed,
                          {QStringLiteral("PORT must be a whole number from 1 to 65535: %1").arg(text)});
    return quint16(port);
}

QString AliasFile::defaultPath()
{
    // A variable that is set but empty counts as unset.
    const QString configured = qEnvironmentVariable("DBENGINE_CONFIG");
    if (!configured.isEmpty())
        return configured;
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty())
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/dbengine/aliases.ini");
}

AliasFile AliasFile::load(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw EngineInitError(ErrorCode::ConfigMissing, {path, QStringLiteral("No such file")});
    // Only a regular file is read: opening a FIFO would wait for a writer for ever, and a device
    // such as /dev/zero would never end.
    if (!info.isFile())
        throw EngineInitError(ErrorCode::ConfigUnreadable, {path, QStringLiteral("Not a regular file")});
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EngineInitError(ErrorCode::ConfigUnreadable, {path, file.errorString()});
    const QByteArray content = file.readAll();
    // readAll() returns what it got even when reading fails, so without this check a truncated
    // file could be parsed as a complete one.
    if (file.error() != QFileDevice::NoError)
        throw EngineInitError(ErrorCode::ConfigUnreadable, {path, file.errorString()});

    AliasFile aliasFile;
    aliasFile.m_path = path;
    aliasFile.m_aliases = AliasParser(path).parse(content);
    return aliasFile;
}

// The parser refuses names that differ only in case, so the first match is the only one.
std::optional<Alias> AliasFile::find(const QString &aliasName) const
{
    for (const Alias &alias : m_aliases) {
        if (alias.name.compare(aliasName, Qt::CaseInsensitive) == 0)
            return alias;
    }
    return std::nullopt;
}

}  // namespace engine
