// What the program's start loads on its way to the main window's first paint, and where the
// installed binaries (the program, the driver modules), as built, look for the libraries they
// need.
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "platform/Application.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestStartup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mainWindowPaintsWithoutImagePlugins();
    void libraryPathsHaveNoEmptyEntry_data();
    void libraryPathsHaveNoEmptyEntry();
};

namespace {

QStringList mappedFiles()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash >= 0)
            files.append(QString::fromLocal8Bit(line.mid(slash)));
    }
    files.removeDuplicates();
    return files;
}

// The RUNPATH (or RPATH) of an ELF file, as readelf reads its dynamic section; null when it has
// none or readelf cannot read it.
QString runPathOf(const QString &file)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral("-W"), file});
    if (!readelf.waitForFinished(30000) || readelf.exitCode() != 0)
        return {};
    for (const QByteArray &line : readelf.readAllStandardOutput().split('\n')) {
        if (!line.contains("(RUNPATH)") && !line.contains("(RPATH)"))
            continue;
        const qsizetype open = line.indexOf('[');
        const qsizetype close = line.lastIndexOf(']');
        if (open >= 0 && close > open)
            return QString::fromLocal8Bit(line.mid(open + 1, close - open - 1));
    }
    return {};
}

}  // namespace

// The program's icon is a PNG; reading it must not make the toolkit load every image format
// plugin (and their libraries) to tell its format, which a bare window never does.
void TestStartup::mainWindowPaintsWithoutImagePlugins()
{
    QVERIFY(Form1 != nullptr);
    Form1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    Form1->repaint();
    QCoreApplication::processEvents();

    QCOMPARE(Application->Icon().availableSizes().value(0), QSize(32, 32));
    const QStringList files = mappedFiles();
    QVERIFY2(files.size() > 1, "the process's mapped files cannot be read");
    for (const QString &file : files) {
        QVERIFY2(!file.contains(QLatin1String("/imageformats/")) && !file.contains(QLatin1String("libjpeg")),
                 qPrintable(QStringLiteral("loaded before the first paint: ") + file));
    }
    Form1->hide();
}

void TestStartup::libraryPathsHaveNoEmptyEntry_data()
{
    QTest::addColumn<QString>("file");
    const QDir build(QStringLiteral(KVELORNA_BINARY_DIR));
    QTest::newRow("program") << build.filePath(QStringLiteral("kvelorna"));
    QTest::newRow("PostgreSQL driver") << build.filePath(
        QStringLiteral("engine/kvelorna/drivers/kvelorna-driver-postgresql.so"));
    QTest::newRow("MariaDB driver") << build.filePath(
        QStringLiteral("engine/kvelorna/drivers/kvelorna-driver-mysql.so"));
}

// An empty entry in a library path is the current directory: the program started from a folder
// holding a library of the same name would load that one.
void TestStartup::libraryPathsHaveNoEmptyEntry()
{
    QFETCH(QString, file);
    QVERIFY2(QFile::exists(file), qPrintable(file));
    const QString path = runPathOf(file);
    QVERIFY2(!path.isNull(), qPrintable(QStringLiteral("no library path read from ") + file));
    for (const QString &entry : path.split(QLatin1Char(':')))
        QVERIFY2(!entry.isEmpty(), qPrintable(QStringLiteral("an empty entry in \"%1\" of %2").arg(path, file)));
}

int main(int argc, char **argv)
{
    // The forms start as the program does, on an SQLite alias of their own.
    QTemporaryDir files;
    if (!files.isValid())
        return 2;
    const QString database = files.filePath(QStringLiteral("start.db"));
    if (QProcess::execute(QStringLiteral("sqlite3"),
                          {database, QStringLiteral("CREATE TABLE t (x); INSERT INTO t VALUES (1);")})
        != 0)
        return 2;
    QFile aliases(files.filePath(QStringLiteral("aliases.ini")));
    if (!aliases.open(QIODevice::WriteOnly)
        || aliases.write(QStringLiteral("[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=%1\n").arg(database).toUtf8()) < 0)
        return 2;
    aliases.close();
    qputenv("DBENGINE_CONFIG", aliases.fileName().toLocal8Bit());

    TApplication application(argc, argv);
    Application->CreateForm(Form1);
    Application->CreateForm(Form2);
    Application->CreateForm(Form3);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
