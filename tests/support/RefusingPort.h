#pragma once

// For the tests of what the drivers check before and while they connect: a port that refuses
// every connection, and the failure an opening ends in.

#include "engine/DriverTable.h"
#include "engine/EngineError.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

// A port of 127.0.0.1 held bound but not listening while the object lives: a connection to it is
// refused at once, and no other process takes it meanwhile.
class RefusingPort
{
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The failure that opening a connection of the driver over the parameters ends in, or none when
// it opens.
inline std::optional<engine::EngineError> openFailure(const QString &driver, const engine::ParamList &params)
{
    try {
        engine::openConnection(driver, params, QByteArray("not used"));
    } catch (const engine::EngineError &error) {
        return error;
    }
    return std::nullopt;
}
