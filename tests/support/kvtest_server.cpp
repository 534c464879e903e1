// kvtest-server: the tests' throwaway PostgreSQL server for the shell tests, the same one the
// QtTest programs start (PostgresServer). It starts the server, prints where it is as KEY=VALUE
// lines and closes its stdout, so a reader knows the set is complete at the end of the stream;
// the server then runs until this program's stdin reaches its end (the test closed it, or died)
// or a SIGTERM, SIGINT or SIGHUP comes, and goes with its directory.
//
//   kvtest-server postgres [--method scram-sha-256|trust]
//
// The lines: PG_PORT (of 127.0.0.1), PG_DIR (the socket's directory, which also holds the data
// and server.log), PG_DATA, PG_LOG, PG_BIN (initdb, pg_ctl, psql). The server offers the database
// kvelorna and the role root, as for the QtTest programs. A server that cannot start makes it
// print the reason on stderr and exit with 1.

#include "Servers.h"

#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

int usage()
{
    std::fputs("usage: kvtest-server postgres [--method scram-sha-256|trust]\n", stderr);
    return 2;
}

// Returns when stdin ends or a stop signal comes.
void waitForStop()
{
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    char buffer[256];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0 && !(got < 0 && errno == EINTR))
                return;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) != QLatin1String("postgres"))
        return usage();
    arguments.removeFirst();
    QString method = QStringLiteral("scram-sha-256");
    while (!arguments.isEmpty()) {
        const QString option = arguments.takeFirst();
        if (option == QLatin1String("--method") && !arguments.isEmpty())
            method = arguments.takeFirst();
        else
            return usage();
    }
    if (method != QLatin1String("scram-sha-256") && method != QLatin1String("trust"))
        return usage();

    // The handlers are in place before the server starts, so a stop that comes during the start
    // is kept for after it; they are reset in the programs this one runs (exec), unlike a mask.
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        std::perror("kvtest-server: pipe");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    PostgresServer server;
    server.setTcpMethod(method);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "kvtest-server: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    const QString lines =
        QStringLiteral("PG_PORT=%1\nPG_DIR=%2\nPG_DATA=%3\nPG_LOG=%4\nPG_BIN=%5\n")
            .arg(server.port())
            .arg(server.socketDirectory(), server.dataDirectory(), server.logPath(), server.binDirectory());
    std::fputs(lines.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    // The end of the lines: stdout now leads nowhere.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }

    waitForStop();
    server.stop();
    return 0;
}
