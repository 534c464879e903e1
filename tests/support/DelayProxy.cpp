#include "support/DelayProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Past this much data on its way to one side, the proxy stops reading from the other, as a
// link's window would.
constexpr std::size_t queueLimit = 256 * 1024;

// The delay is the same for all chunks, so a queue is ordered by due time and its front is the
// next to send.
struct Chunk
{
    Clock::time_point due;
    std::string data;
};

void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Repeats send() until everything is out, since it may take just a part. MSG_NOSIGNAL turns a
// write to a closed peer into an error; otherwise SIGPIPE could end the test process.
bool sendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

int connectToTarget(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void setNoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

struct DelayProxy::Private
{
    QList<int> targetPorts;
    std::chrono::milliseconds delay{0};
    std::atomic<long long> holdMs{0};
    int listenFd = -1;
    int port = 0;
    // The byte written to this pipe is not read by anyone, so it stays readable and a single one
    // wakes the acceptor and all relays.
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> isStopping{false};
    // Atomic because the threads count while a test reads.
    std::atomic<int> bursts{0};
    std::atomic<int> connections{0};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> relays;
    std::vector<int> openFds;  // under mutex: shut down on stop, so no relay stays blocked

    void acceptLoop();
    void pass(int client, int index);
    void relay(int client, int server);
};

void DelayProxy::Private::acceptLoop()
{
    while (!isStopping) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents || isStopping)
            return;
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int index = connections++;
        const std::lock_guard<std::mutex> lock(mutex);
        openFds.push_back(client);
        relays.emplace_back([this, client, index] { pass(client, index); });
    }
}

// One connection: held first when it is not the first one, then relayed to its target.
void DelayProxy::Private::pass(int client, int index)
{
    const auto hold = std::chrono::milliseconds(index > 0 ? holdMs.load() : 0);
    const Clock::time_point until = Clock::now() + hold;
    while (!isStopping && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int server = isStopping ? -1 : connectToTarget(targetPorts[index % targetPorts.size()]);
    if (server < 0) {
        const std::lock_guard<std::mutex> lock(mutex);
        openFds.erase(std::remove(openFds.begin(), openFds.end(), client), openFds.end());
        ::close(client);
        return;
    }
    setNoDelay(client);
    setNoDelay(server);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        openFds.push_back(server);
    }
    relay(client, server);
}

void DelayProxy::cutAll()
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    for (const int fd : d->openFds)
        ::shutdown(fd, SHUT_RDWR);
}

void DelayProxy::holdLaterConnections(std::chrono::milliseconds hold)
{
    d->holdMs = hold.count();
}

// Runs until both directions are closed, a send fails or the proxy stops, then closes both
// sockets, which it owns.
void DelayProxy::Private::relay(int client, int server)
{
    // Index 0: client to server, 1: server to client.
    const int from[2] = {client, server};
    const int to[2] = {server, client};
    std::deque<Chunk> queues[2];
    std::size_t queued[2] = {0, 0};
    bool isEof[2] = {false, false};
    bool isShutDown[2] = {false, false};
    bool hasClientSpoken = false;
    bool hasServerAnswered = false;
    std::vector<char> buffer(64 * 1024);
    while (!isStopping) {
        pollfd fds[3];
        int direction[2] = {-1, -1};
        nfds_t count = 0;
        for (int way = 0; way < 2; ++way) {
            // A direction that is at its end or has a full queue is left out of the poll, and TCP
            // then slows the sender. The limit is checked before a read, so a queue can pass it by
            // up to one 64 KiB buffer.
            if (!isEof[way] && queued[way] < queueLimit) {
                direction[way] = int(count);
                fds[count++] = {from[way], POLLIN, 0};
            }
        }
        fds[count++] = {wakeRead, POLLIN, 0};
        // Without queued data poll waits for sockets alone. Otherwise it wakes for the earliest
        // chunk, rounded up: 0.4 ms left becomes 1 ms, where 0 would make the loop spin.
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        for (const auto &queue : queues) {
            if (!queue.empty()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - now);
                const int ms = int(std::max<long long>(0, wait.count()));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        if (::poll(fds, count, timeout) < 0 && errno != EINTR)
            break;
        if (fds[count - 1].revents)
            break;
        for (int way = 0; way < 2; ++way) {
            if (direction[way] < 0 || !fds[direction[way]].revents)
                continue;
            const ssize_t n = ::recv(from[way], buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                isEof[way] = true;
                continue;
            }
            // A burst is client data sent without having received an answer in between. If the
            // client sends A and B, gets a reply and sends C, that makes 2 bursts, however many
            // reads A and B took.
            if (way == 0 && (!hasClientSpoken || hasServerAnswered)) {
                ++bursts;
                hasClientSpoken = true;
                hasServerAnswered = false;
            }
            // Each chunk has its own due time, so with a delay of 50 ms two chunks read 1 ms apart
            // also leave about 1 ms apart, not 50.
            queues[way].push_back({Clock::now() + delay, std::string(buffer.data(), std::size_t(n))});
            queued[way] += std::size_t(n);
        }
        bool isBroken = false;
        for (int way = 0; way < 2; ++way) {
            while (!queues[way].empty() && queues[way].front().due <= Clock::now()) {
                if (!sendAll(to[way], queues[way].front().data)) {
                    isBroken = true;
                    break;
                }
                // Set when the answer is delivered, not when it is read: until then the client
                // cannot have reacted to it.
                if (way == 1)
                    hasServerAnswered = true;
                queued[way] -= queues[way].front().data.size();
                queues[way].pop_front();
            }
            // The end of a stream is passed on after its last chunk has left, and the other
            // direction stays open for a reply still under way.
            if (isEof[way] && queues[way].empty() && !isShutDown[way]) {
                ::shutdown(to[way], SHUT_WR);
                isShutDown[way] = true;
            }
        }
        if (isBroken || (isShutDown[0] && isShutDown[1]))
            break;
    }
    // Removal and close happen under the lock, so the destructor cannot shut down a descriptor
    // number that has since been given to something else.
    const std::lock_guard<std::mutex> lock(mutex);
    for (const int fd : {client, server}) {
        openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
        ::close(fd);
    }
}

DelayProxy::DelayProxy(int targetPort, std::chrono::milliseconds delayEachWay)
    : DelayProxy(QList<int>{targetPort}, delayEachWay)
{}

DelayProxy::DelayProxy(const QList<int> &targetPorts, std::chrono::milliseconds delayEachWay)
    : d(std::make_unique<Private>())
{
    d->targetPorts = targetPorts;
    d->delay = delayEachWay;
}

// The acceptor is joined first, so no relay can be added while the list is taken over.
DelayProxy::~DelayProxy()
{
    d->isStopping = true;
    if (d->wakeWrite >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(d->wakeWrite, &byte, 1);
    }
    if (d->acceptor.joinable())
        d->acceptor.join();
    std::vector<std::thread> relays;
    {
        const std::lock_guard<std::mutex> lock(d->mutex);
        // Frees a relay that is blocked in send(), where the pipe does not reach it.
        for (const int fd : d->openFds)
            ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out and joined without the lock, because each relay takes it on
        // its way out; holding it here would deadlock.
        relays.swap(d->relays);
    }
    for (std::thread &relay : relays)
        relay.join();
    closeQuietly(d->listenFd);
    closeQuietly(d->wakeRead);
    closeQuietly(d->wakeWrite);
}

// Descriptors are stored as soon as they exist, so the destructor closes them after a failed start
// too.
bool DelayProxy::start(QString *error)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    d->wakeRead = pipeFds[0];
    d->wakeWrite = pipeFds[1];
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system pick a free port, which getsockname() then reads back.
    if (d->listenFd < 0 || ::bind(d->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(d->listenFd, 16) != 0
        || ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        *error = QStringLiteral("proxy socket: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    d->port = ntohs(address.sin_port);
    d->acceptor = std::thread([this] { d->acceptLoop(); });
    return true;
}

int DelayProxy::port() const
{
    return d->port;
}

int DelayProxy::bursts() const
{
    return d->bursts;
}

int DelayProxy::connections() const
{
    return d->connections;
}
