#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The failures of the framework and its database components. All share one base that carries
// the message; className() names the class for the start-up failure display.
class Exception : public std::exception
{
public:
    explicit Exception(QString message);
    const QString &message() const noexcept { return m_message; }
    virtual const char *className() const noexcept { return "Exception"; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// The silent abort: the general error display shows nothing for it.
class EAbort : public Exception
{
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "EAbort"; }
};

// The user cancelled the running command (or the program is closing): nothing is shown for it.
class ECancelled : public EAbort
{
public:
    ECancelled() : EAbort(QStringLiteral("Запит скасовано.")) {}
    const char *className() const noexcept override { return "ECancelled"; }
};

// A failure of a database component. Raised by a named component it carries "Name: " before the
// text (see withComponent()); raised without one, the text alone.
class EDatabaseError : public Exception
{
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "EDatabaseError"; }
    static QString withComponent(const QString &componentName, const QString &text);  // "%s: %s"
};

// A failure of the database engine: its code and its text (the engine's message, then the
// server's, one per line).
class EDBEngineError : public EDatabaseError
{
public:
    EDBEngineError(quint16 errorCode, QString message);
    quint16 errorCode() const noexcept { return m_errorCode; }
    const char *className() const noexcept override { return "EDBEngineError"; }

private:
    quint16 m_errorCode;
};

// The statement ran but gave no result set to show.
class ENoResultSet : public EDatabaseError
{
public:
    using EDatabaseError::EDatabaseError;
    const char *className() const noexcept override { return "ENoResultSet"; }
};

// The class name shown for any failure: className() for ours, the demangled type otherwise.
QString failureClassName(const std::exception &failure);
// The message shown for any failure: message() for ours, what() (UTF-8) otherwise.
QString failureMessage(const std::exception &failure);
// The same for a failure caught by `catch (...)` (std::current_exception()): "Unknown failure" for
// what is no std::exception, nothing without a failure.
QString failureMessage(const std::exception_ptr &failure);
// A cancel, not a failure: the general error display shows nothing for it.
bool isAbort(const std::exception_ptr &failure);
