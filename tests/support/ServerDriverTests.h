#pragma once

#include "engine/DriverTable.h"

#include <QByteArrayList>
#include <QObject>

#include <memory>

// The checks that every driver of a database server passes, against a throwaway server that a
// subclass per driver starts once. The subclass tells how its server and its SQL differ; the
// test functions below run for both.
class ServerDriverTests : public QObject
{
    Q_OBJECT

protected:
    virtual bool startServer(QString *error) = 0;
    virtual QString aliasSection(const QString &aliasName) const = 0;
    // The alias parameters reaching the server over 127.0.0.1, and over its unix socket.
    virtual engine::ParamList tcpParams() const = 0;
    virtual engine::ParamList socketParams() const = 0;
    virtual std::unique_ptr<engine::Connection> open(const engine::ParamList &params, const QByteArray &password) = 0;
    // Runs SQL as the server's administrator, outside the driver under test.
    virtual bool serverExec(const QString &sql, QString *output = nullptr) const = 0;

    // A SELECT of `count` rows, one integer column n counting from 1, that the server produces
    // row by row.
    virtual QByteArray manyRows(qint64 count) const = 0;
    // A statement that runs for many seconds unless stopped, and fails when stopped.
    virtual QByteArray longRunning() const = 0;
    virtual QByteArray ownSessionIdQuery() const = 0;
    virtual QString endSession(const QByteArray &sessionId) const = 0;
    // A part of the server's message when it refuses a login.
    virtual QString loginRefusal() const = 0;

    engine::Connection &connection() { return *m_connection; }
    // Runs a statement to its end; NULL values come back as "<NULL>".
    QList<QByteArrayList> rows(const QByteArray &statement, bool readOnly = false);
    QByteArray value(const QByteArray &statement, bool readOnly = false);

    std::unique_ptr<engine::Connection> m_connection;

private Q_SLOTS:
    void initTestCase();
    void opensThroughAliasFile();
    void opensOverSocket();
    void refusesWrongLogin_data();
    void refusesWrongLogin();
    void roundTripsUnicode();
    void failsOnSyntaxError();
    void reportsRowsAffected();
    void readOnlyRefusesChanges_data();
    void readOnlyRefusesChanges();
    void readOnlyRunsQueries();
    void streamsFirstRowsEarly_data();
    void streamsFirstRowsEarly();
    void reportsColumnKinds();
    void quotesStrings_data();
    void quotesStrings();
    void interruptStopsStatement();
    void reportsLostConnection();
};
