#include "platform/Exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

Exception::Exception(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}

QString EDatabaseError::withComponent(const QString &componentName, const QString &text)
{
    return componentName + QStringLiteral(": ") + text;
}

EDBEngineError::EDBEngineError(quint16 errorCode, QString message)
    : EDatabaseError(std::move(message)), m_errorCode(errorCode)
{}

QString failureClassName(const std::exception &failure)
{
    if (const auto *ours = dynamic_cast<const Exception *>(&failure))
        return QString::fromLatin1(ours->className());
    const char *mangled = typeid(failure).name();
    int status = 0;
    const std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                            std::free);
    return QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
}

QString failureMessage(const std::exception &failure)
{
    if (const auto *ours = dynamic_cast<const Exception *>(&failure))
        return ours->message();
    return QString::fromUtf8(failure.what());
}

QString failureMessage(const std::exception_ptr &failure)
{
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &caught) {
        return failureMessage(caught);
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

bool isAbort(const std::exception_ptr &failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const EAbort &) {
        // ECancelled derives from EAbort, so it lands here too.
        return true;
    } catch (...) {
        return false;
    }
}
