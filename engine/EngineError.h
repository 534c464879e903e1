#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <span>

namespace engine {

// The engine's error codes. Each has one message in the table of EngineError.cpp.
enum class ErrorCode : quint16 {
    // start-up of the engine (the alias file)
    ConfigMissing = 0x2C01,
    ConfigUnreadable = 0x2C02,
    ConfigMalformed = 0x2C03,
    UnknownDriver = 0x2C04,
    DriverNotLoaded = 0x2C05,  // the module of a driver is missing or cannot be loaded
    // opening a database
    UnknownDatabase = 0x2A01,
    ConnectFailed = 0x2A02,
    // running statements
    StatementFailed = 0x2B01,
    ConnectionLost = 0x2B02,
    ReadOnlyViolation = 0x2B03,
    Interrupted = 0x2B04,
    Busy = 0x2B05,
    FetchFailed = 0x2B06,
    // a reading run refused because the user's own transaction is open and it could not keep it
    TransactionOpen = 0x2B07,
};

// The engine's message for a code ("" for a code the table does not hold).
QString engineMessage(ErrorCode code);

struct EngineMessage
{
    ErrorCode code;
    const char *message;
};
// Every code with its message, in the table's order.
std::span<const EngineMessage> engineMessages();

// A failure of the engine: a code, the engine's message for it, then the further messages the
// driver and the server attach, each only once. text() joins them one per line; with no
// message at all it is "BDE error $%.4x".
class EngineError : public std::exception
{
public:
    EngineError(ErrorCode code, const QStringList &details = {});
    ~EngineError() override;  // out of line: the engine library holds the one type of it

    ErrorCode code() const noexcept { return m_code; }
    const QStringList &messages() const noexcept { return m_messages; }
    QString text() const;
    const char *what() const noexcept override { return m_what.constData(); }

protected:
    // The messages as given: leading message first, then the details (cleaned up and deduplicated).
    EngineError(ErrorCode code, const QString &leadingMessage, const QStringList &details);

private:
    ErrorCode m_code;
    QStringList m_messages;
    QByteArray m_what;
};

// The failure of the engine's start: "An error occurred while initializing the database engine:
// $2C03" (the code as four hex digits), then the details on the lines after it.
class EngineInitError : public EngineError
{
public:
    EngineInitError(ErrorCode code, const QStringList &details = {});
};

}  // namespace engine
