#pragma once

// What the throwaway servers of the tests (Servers.cpp, Clusters.cpp) share: free ports, their
// directories under /tmp, running their tools, reading their logs, and a watchdog that cleans up
// after a test process that died.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace serverprocess {

// A port of 127.0.0.1 that nobody listens on right now. Another process may take it before the
// server binds it; the servers retry with a new port when that happens.
int freePort();

// Root runs each server as the server's own OS user (postgres, mysql), as the packages do; any
// other user runs it as itself, in a directory of its own.
bool isRoot();
// The OS user this process runs as, by name.
QString osUserName();
// Gives the path to the OS user when root (nothing to give otherwise).
bool giveTo(const QString &path, const char *owner);
// A fresh directory under /tmp for a server: its data, socket and log. It is not under TMPDIR or
// the checkout, whose parents the server's OS user may not be allowed to enter; for root it is
// given to that user. Empty when it cannot be made.
QString makeServerDirectory(const char *prefix, const char *owner);
// Makes the directory (and its parents) and gives it to the OS user when root.
bool makeOwnedDirectory(const QString &path, const char *owner);

struct RunResult
{
    bool ok = false;
    QString output;  // stdout: the tool's data
    QString errors;  // stderr: failures and warnings, never data

    // Everything the tool said, for a failure's message.
    QString report() const { return errors.isEmpty() ? output : output + errors; }
};

// Runs a program to its end in workingDirectory, feeding it input on stdin (never on the command
// line, where other users could read it). The working directory is one the program's user may
// enter: a tool run as another user would warn about the test's own (in the build tree). The
// timeout only ends a tool that hangs: a table of a million rows filled on a machine busy with
// other work, or under the sanitizers, may take minutes where an idle one takes seconds.
constexpr int toolTimeoutMs = 300'000;
RunResult run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
              const QString &workingDirectory = QStringLiteral("/"), int timeoutMs = toolTimeoutMs);
// The same as the OS user when root (runuser), else as this process's user; in "/".
RunResult runAs(const char *user, const QString &program, const QStringList &arguments, const QByteArray &input = {},
                int timeoutMs = toolTimeoutMs);

// The end of a server's log, for a failure's message.
QString readLog(const QString &path, qsizetype lastBytes = 8000);

QString shellQuoted(const QString &text);
QString sqlLiteral(const QString &text);

// The directory of PostgreSQL's programs (initdb, pg_ctl, psql): pg_config's, else that of the
// newest version under /usr/lib/postgresql that has initdb; empty when none is found.
QString postgresBinDir();

// A shell that waits for its stdin to close and then runs a clean-up script. Its stdin is a pipe
// from this process, so the clean-up runs when a test process dies without stopping its server
// (a crash, a time-out's kill). A normal stop disarms it first and cleans up by itself.
class Watchdog
{
public:
    Watchdog() = default;
    ~Watchdog() { disarm(); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void arm(const QString &cleanup);
    void disarm();

private:
    std::unique_ptr<QProcess> m_shell;
};

}  // namespace serverprocess
