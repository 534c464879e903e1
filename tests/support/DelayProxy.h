#pragma once

#include <QString>

#include <QList>

#include <chrono>
#include <memory>

// A TCP proxy on 127.0.0.1 in front of a server's port, for round-trip figures: everything that
// passes waits `delayEachWay` on its way in each direction, as over a slow link, and the proxy
// counts the client's bursts. A burst is what a client sends before the server's next answer
// reaches it, so one exchange of request and answer is one burst, however many packets either
// side writes. Each connection runs on a thread of its own; the counts are over all connections.
//
// It also stands for the front-ends a server may sit behind: with several target ports it hands
// the connections to them in turn (a round-robin balancer: the first to the first port, the next
// to the next, and round again); with holdLaterConnections, every connection after the first waits
// so long before it is passed on (a path slow to accept, as a cancel request or a kill's side
// connection meets it); cutAll() drops every connection it relays, as a proxy's idle timeout or
// restart does.
class DelayProxy
{
public:
    DelayProxy(int targetPort, std::chrono::milliseconds delayEachWay);
    DelayProxy(const QList<int> &targetPorts, std::chrono::milliseconds delayEachWay);
    ~DelayProxy();
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    // From the next connection on: the connections after the first wait so long.
    void holdLaterConnections(std::chrono::milliseconds hold);
    bool start(QString *error);
    // Closes every connection it relays now; new ones are relayed as before.
    void cutAll();
    int port() const;
    int bursts() const;
    int connections() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
