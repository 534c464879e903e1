#include "engine/EngineError.h"

namespace engine {

namespace {

constexpr EngineMessage messageTable[] = {
    {ErrorCode::ConfigMissing, "Alias file not found"},
    {ErrorCode::ConfigUnreadable, "Alias file cannot be read"},
    {ErrorCode::ConfigMalformed, "Alias file is malformed"},
    {ErrorCode::UnknownDriver, "Unknown driver"},
    {ErrorCode::DriverNotLoaded, "Driver library cannot be loaded"},
    {ErrorCode::UnknownDatabase, "Unknown database"},
    {ErrorCode::ConnectFailed, "Cannot open the database"},
    {ErrorCode::StatementFailed, "Statement failed"},
    {ErrorCode::ConnectionLost, "Connection to the database server lost"},
    {ErrorCode::ReadOnlyViolation, "The statement would change data, but the database is open read-only for it"},
    {ErrorCode::Interrupted, "Statement interrupted"},
    {ErrorCode::Busy, "Database is locked"},
    {ErrorCode::FetchFailed, "Cannot read the result"},
    {ErrorCode::TransactionOpen, "A transaction is open"},
};

// Server messages often end in a line break; a message that is only blank says nothing.
QString cleaned(const QString &message)
{
    qsizetype end = message.size();
    while (end > 0 && (message.at(end - 1) == u'\n' || message.at(end - 1) == u'\r'))
        --end;
    return message.left(end);
}

QStringList distinctMessages(const QString &leading, const QStringList &details)
{
    QStringList messages;
    const auto add = [&messages](const QString &message) {
        const QString text = cleaned(message);
        // Compared after the trailing line breaks are gone, so a detail "Statement failed\n" is
        // dropped when the leading message is "Statement failed".
        if (!text.trimmed().isEmpty() && !messages.contains(text))
            messages.append(text);
    };
    add(leading);
    for (const QString &detail : details)
        add(detail);
    return messages;
}

}  // namespace

QString engineMessage(ErrorCode code)
{
    for (const EngineMessage &entry : messageTable) {
        if (entry.code == code)
            return QString::fromUtf8(entry.message);
    }
    return {};
}

std::span<const EngineMessage> engineMessages()
{
    return messageTable;
}

EngineError::EngineError(ErrorCode code, const QStringList &details) : EngineError(code, engineMessage(code), details)
{}

EngineError::EngineError(ErrorCode code, const QString &leadingMessage, const QStringList &details)
    : m_code(code), m_messages(distinctMessages(leadingMessage, details)), m_what(text().toUtf8())
{}

EngineError::~EngineError() = default;

QString EngineError::text() const
{
    // Reached only when the leading message and all details are blank; 0x2C03 would give "$2c03",
    // in lower case.
    if (m_messages.isEmpty())
        return QString::asprintf("BDE error $%.4x", unsigned(m_code));
    return m_messages.join(u'\n');
}

EngineInitError::EngineInitError(ErrorCode code, const QStringList &details)
    : EngineError(code,
                  QStringLiteral("An error occurred while initializing the database engine: $%1")
                      .arg(QString::number(unsigned(code), 16).rightJustified(4, u'0').toUpper()),
                  details)
{}

}  // namespace engine
