#pragma once

#include "platform/CatalogReader.h"
#include "platform/Memo.h"
#include "querytext/Completion.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QKeyEvent;
class QListView;
class TMemo;
class TQuery;

// The list of names the completion offers, as the popup shows it.
class CompletionModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setCandidates(std::vector<querytext::completion::Candidate> candidates);
    const std::vector<querytext::completion::Candidate> &candidates() const noexcept { return m_candidates; }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    std::vector<querytext::completion::Candidate> m_candidates;
};

// Ctrl+Space in the editor: a list of the names that fit the word at the cursor, under the
// cursor. The editor keeps the keyboard: Enter or Tab takes the chosen name, Esc closes the list
// and does nothing else, Up, Down, Page Up and Page Down choose, a letter typed narrows the list,
// any other key closes it and goes into the editor as typed. With one name only, Ctrl+Space puts
// it in at once; Ctrl+Space while the list is open reads the catalog again.
class Completion : public QObject, public EditorKeyTaker
{
    Q_OBJECT
public:
    // historyTexts: the texts of earlier statements, whose names rank first.
    Completion(TMemo &editor, CatalogReader *reader, std::function<QStringList()> historyTexts);
    ~Completion() override;

    // Ctrl+Space.
    void trigger() override;
    bool isOpen() const override;
    void close() override;
    // A key for the editor while the list is open: whether it was taken here. Called before the
    // editor handles the key; typed letters narrow the list once the editor has them (keyTyped).
    bool takeKey(QKeyEvent *event) override;
    void keyTyped() override;
    // Whether a shortcut's key belongs to the open list rather than to the shortcut.
    bool isListKey(const QKeyEvent *event) const override;

    // The list's window, made when first asked for (the first list shown).
    QListView *view();
    CatalogReader *reader() const { return m_reader; }
    CompletionModel &model() { return m_model; }

private:
    // The candidates for the word at the cursor now.
    std::vector<querytext::completion::Candidate> candidatesNow();
    void show(std::vector<querytext::completion::Candidate> candidates);
    void accept(int row);
    void insert(const querytext::completion::Candidate &candidate);
    void place();
    void announceCurrent();
    const querytext::completion::Usage &usage();

    TMemo &m_editor;
    QPointer<CatalogReader> m_reader;
    std::function<QStringList()> m_historyTexts;
    CompletionModel m_model;
    QListView *m_view = nullptr;
    querytext::completion::Usage m_usage;
    qsizetype m_usageTexts = -1;
    QString m_usageNewest;
};

// Gives the main window's editor its completion, with the catalog of the query's connection
// read in idle time and the statement history's names ranked first.
void attachCompletion(TMemo &editor, TQuery &query);
// A statement the editor's text ran: one that changes the schema has the catalog read again.
void noteStatementRun(TMemo &editor, const QString &text);
