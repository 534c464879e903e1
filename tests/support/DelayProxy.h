#pragma once

#include <QString>

#include <chrono>
#include <memory>

// A TCP proxy on 127.0.0.1 in front of a server's port, for round-trip figures: everything that
// passes waits `delayEachWay` on its way in each direction, as over a slow link, and the proxy
// counts the client's bursts. A burst is what a client sends before the server's next answer
// reaches it, so one exchange of request and answer is one burst, however many packets either
// side writes. Each connection runs on a thread of its own; the counts are over all connections.
class DelayProxy
{
public:
    DelayProxy(int targetPort, std::chrono::milliseconds delayEachWay);
    ~DelayProxy();
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    bool start(QString *error);
    int port() const;
    int bursts() const;
    int connections() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
