#pragma once

#include "history/HistoryStore.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <memory>
#include <vector>

class TMemo;

namespace Ui {
class HistoryWindow;
}

// The history's entries, newest first, narrowed to those whose text holds the search text
// (without regard to case).
class HistoryModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { TimeColumn, CommandColumn, DurationColumn, ResultColumn, DatabaseColumn, TextColumn, ColumnCount };

    explicit HistoryModel(QObject *parent = nullptr);
    void setEntries(const QList<history::Entry> &entries);  // oldest first, as the store keeps them
    void setSearchText(const QString &text);
    const history::Entry *entryAt(int row) const;
    int totalCount() const noexcept { return int(m_entries.size()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString resultText(const history::Entry &entry);
    static QString durationText(qint64 ms);

private:
    void narrow();

    QList<history::Entry> m_entries;
    std::vector<QString> m_foldedTexts;  // the entries' texts case-folded, once per filling
    std::vector<int> m_shown;            // indexes into m_entries, newest first
    QString m_search;                    // case-folded
};

// The history window: a search box, the entries, the text of the current one. Enter or a double
// click puts its text into the editor, as one undoable edit, and never runs it; Delete removes
// an entry; «Очистити історію» removes them all once confirmed.
class HistoryWindow : public QDialog
{
    Q_OBJECT
public:
    HistoryWindow(history::Store &store, TMemo &editor, QWidget *parent = nullptr);
    ~HistoryWindow() override;

    HistoryModel &model() noexcept { return m_model; }
    Ui::HistoryWindow &ui() noexcept { return *m_ui; }

    void putCurrent();
    void removeCurrent();
    void clearAll();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refill();
    void showCurrent();
    void showStatus();

    history::Store &m_store;
    TMemo &m_editor;
    std::unique_ptr<Ui::HistoryWindow> m_ui;
    HistoryModel m_model;
};
