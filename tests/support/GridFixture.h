#pragma once

// For the tests of the grid over a real SQLite result: the database behind the alias ZIV, and the
// main window's form as its design builds it (Database, Query1, DataSource1, DBGrid1, joined by
// name once loading has finished), shown.

#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Query.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProgressDialog>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

// A form of its own over an alias, besides the fixture's: a database opened over the alias with
// the params and no login, a query and a grid bound to it, shown.
struct AliasWindow
{
    std::unique_ptr<QWidget> form;
    TDatabase *database = nullptr;
    TQuery *query = nullptr;
    TDBGrid *grid = nullptr;
};

inline AliasWindow makeAliasWindow(const QString &alias, const QStringList &params)
{
    AliasWindow window;
    window.form = std::make_unique<QWidget>();
    window.database = new TDatabase(window.form.get());
    window.database->setAliasName(alias);
    window.database->setDatabaseName(QStringLiteral("Baza"));
    window.database->setLoginPrompt(false);
    window.database->setParams(params);
    window.database->Open();
    window.query = new TQuery(window.form.get());
    window.query->setDatabaseName(QStringLiteral("Baza"));
    auto *source = new TDataSource(window.form.get());
    source->setDataSet(window.query);
    window.grid = new TDBGrid(window.form.get());
    window.grid->setDataSource(source);
    window.grid->setGeometry(8, 8, 600, 300);
    window.form->resize(616, 316);
    window.form->show();
    return window;
}

class GridFixture
{
protected:
    // When the grid takes its Loaded call: first, before the data source knows its query (the
    // grid follows it all the same), or last, as the components lie in the design.
    enum class GridLoads { First, Last };

    // An empty database file of that name in the scratch directory, named by the alias ZIV in an
    // alias file there that DBENGINE_CONFIG names from now on; its path, or an empty text when
    // the file cannot be made.
    QString useSqliteDatabase(const QString &fileName)
    {
        const QString path = m_dir.filePath(fileName);
        if (!m_dir.isValid() || !makeEmptyDatabase(path)
            || !useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), path)))
            return {};
        return path;
    }

    // Runs the statements on the database file through the SQLite driver, before a form opens it.
    static void fillSqliteDatabase(const QString &path, const char *statements)
    {
        const engine::ParamList params{{QStringLiteral("DATABASE NAME"), path}};
        const std::unique_ptr<engine::Connection> setup = engine::openConnection(QStringLiteral("SQLITE"), params, {});
        setup->execute(statements, false);
    }

    // The form with its components made, loaded and shown; the grid at the design's place unless
    // told otherwise.
    void openForm(GridLoads gridLoads, const QRect &gridGeometry = QRect(8, 176, 601, 137),
                  const QSize &formSize = QSize(619, 367))
    {
        m_form = std::make_unique<QWidget>();
        auto *database = new TDatabase(m_form.get());
        database->setAliasName(QStringLiteral("ZIV"));
        database->setDatabaseName(QStringLiteral("Baza"));
        database->setConnected(true);
        m_query = new TQuery(m_form.get());
        m_query->setObjectName(QStringLiteral("Query1"));
        m_query->setDatabaseName(QStringLiteral("Baza"));
        auto *dataSource = new TDataSource(m_form.get());
        dataSource->setObjectName(QStringLiteral("DataSource1"));
        dataSource->setDataSetName(QStringLiteral("Query1"));
        m_grid = new TDBGrid(m_form.get());
        m_grid->setObjectName(QStringLiteral("DBGrid1"));
        m_grid->setDataSourceName(QStringLiteral("DataSource1"));
        m_grid->setGeometry(gridGeometry);

        if (gridLoads == GridLoads::First)
            m_grid->Loaded();
        database->Loaded();
        dataSource->Loaded();
        if (gridLoads == GridLoads::Last)
            m_grid->Loaded();
        QVERIFY(database->Connected());
        QCOMPARE(m_grid->DataSource(), dataSource);
        QCOMPARE(dataSource->DataSet(), m_query);

        m_form->resize(formSize);
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    }

    void closeForm()
    {
        m_form.reset();
        m_query = nullptr;
        m_grid = nullptr;
    }

    // Query1 closed, given the lines as its text, and opened.
    void run(const QStringList &lines)
    {
        m_query->Close();
        m_query->SQL().clear();
        for (const QString &line : lines)
            m_query->SQL().add(line.toStdString());
        m_query->Open();
    }
    void run(const QString &statement) { run(QStringList{statement}); }

    // While blocking runs, presses Esc in the form's progress display once it shows; when it has
    // not shown within 20 s, giveUp ends what blocking waits for. Whether it showed.
    bool escOnceProgressShows(const std::function<void()> &blocking, const std::function<void()> &giveUp)
    {
        bool isShown = false;
        QElapsedTimer elapsed;
        elapsed.start();
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            auto *progress = m_grid->window()->findChild<QProgressDialog *>();
            if (!isShown && progress && progress->isVisible()) {
                isShown = true;
                QTest::keyClick(progress, Qt::Key_Escape);
            } else if (elapsed.elapsed() > 20000) {
                giveUp();
            }
        });
        poll.start();
        blocking();
        poll.stop();
        return isShown;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QWidget> m_form;
    TQuery *m_query = nullptr;
    TDBGrid *m_grid = nullptr;
};
