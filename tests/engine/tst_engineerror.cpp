#include "engine/EngineError.h"

#include <QtTest>

using engine::EngineError;
using engine::EngineInitError;
using engine::ErrorCode;

class TestEngineError : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void text_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("details");
        QTest::addColumn<QString>("text");

        QTest::newRow("message alone") << int(ErrorCode::Busy) << QStringList() << "Database is locked";
        QTest::newRow("server messages, one per line")
            << int(ErrorCode::ConnectFailed) << QStringList{"password authentication failed", "host: x"}
            << "Cannot open the database\npassword authentication failed\nhost: x";
        QTest::newRow("each message once, empty ones dropped")
            << int(ErrorCode::StatementFailed) << QStringList{"", "Statement failed", "near \"x\"", "  ", "near \"x\""}
            << "Statement failed\nnear \"x\"";
        QTest::newRow("trailing line breaks of server messages")
            << int(ErrorCode::StatementFailed) << QStringList{"ERROR:  oops\n", "ERROR:  oops\r\n"}
            << "Statement failed\nERROR:  oops";
        QTest::newRow("no message at all: lower-case hex") << 0xABCD << QStringList() << "BDE error $abcd";
        QTest::newRow("no engine message, a detail") << 0x0042 << QStringList{"detail"} << "detail";
    }
    void text()
    {
        QFETCH(int, code);
        QFETCH(QStringList, details);
        QFETCH(QString, text);
        const EngineError error(static_cast<ErrorCode>(code), details);
        QCOMPARE(error.text(), text);
        QCOMPARE(QString::fromUtf8(error.what()), text);
        QCOMPARE(int(error.code()), code);
    }

    void initErrorNamesTheCodeInUpperCaseHex()
    {
        // The code is written as $2C03, with a capital C, unlike the fallback text of EngineError.
        // The two messages are the opening sentence with the code and the detail.
        const EngineInitError error(ErrorCode::ConfigMalformed, {"aliases.ini:3: line without '='"});
        QCOMPARE(error.text(), QStringLiteral("An error occurred while initializing the database engine: "
                                              "$2C03\naliases.ini:3: line without '='"));
        QCOMPARE(error.messages().size(), 2);
    }

    void everyCodeHasOneDistinctMessage()
    {
        QSet<int> codes;
        QSet<QString> messages;
        for (const engine::EngineMessage &entry : engine::engineMessages()) {
            codes.insert(int(entry.code));
            messages.insert(QString::fromUtf8(entry.message));
            QCOMPARE(engine::engineMessage(entry.code), QString::fromUtf8(entry.message));
        }
        // Sets drop duplicates, so a size equal to the table's proves that no code and no message
        // occurs twice.
        QCOMPARE(codes.size(), int(engine::engineMessages().size()));
        QCOMPARE(messages.size(), int(engine::engineMessages().size()));
        // A code outside the table gives an empty string.
        QCOMPARE(engine::engineMessage(static_cast<ErrorCode>(0x7777)), QString());
    }
};

QTEST_GUILESS_MAIN(TestEngineError)
#include "tst_engineerror.moc"
