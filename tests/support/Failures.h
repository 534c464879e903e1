#pragma once

// The failure a platform call raised, as the tests compare it.

#include "platform/Exceptions.h"

#include <QString>

#include <optional>

struct Failure
{
    QString className;
    QString message;
    int errorCode = -1;  // an EDBEngineError's code; -1 for the others
};

template <class Callable> std::optional<Failure> failureOf(Callable &&action)
{
    try {
        action();
    } catch (const EDBEngineError &failure) {
        return Failure{QString::fromLatin1(failure.className()), failure.message(), failure.errorCode()};
    } catch (const Exception &failure) {
        return Failure{QString::fromLatin1(failure.className()), failure.message()};
    }
    return std::nullopt;
}
