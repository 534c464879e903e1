#pragma once

#include <QString>

#include <functional>

class QWidget;
class TMemo;
class TQuery;

namespace history {
class Store;
}

// The statements the commands ran, kept in the user's history file across runs.

// The history of this run of the application: made on first use, at Store::defaultPath(), and
// gone with the application object (what is on its way to the file is written first). nullptr
// without an application object.
history::Store *historyStore();

// Runs a command's steps that close the query, change its text and open it again, and records
// the statement with its time, how long the steps took, the rows shown (counted once the rows
// read ahead have come) or changed, and the outcome; whatever the steps throw goes on unchanged.
// The text is typedText when given (Execute: the editor's text as typed), otherwise the query
// text as the editor shows it.
void recordRun(TQuery &query, const QString &command, const std::function<void()> &steps,
               const QString &typedText = QString());

// Entries still waiting for their rows' count are recorded now (before the history is shown).
void flushPendingRuns();

// Ties a main window's editor to the history: Ctrl+Up and Ctrl+Down step through earlier texts,
// Ctrl+H and «Історія…» in the editor's context menu open the history window.
void attachHistory(QWidget &window, TMemo &editor);

// The history window over the editor, modal; what it puts into the editor is never run.
void showHistoryWindow(QWidget *parent, TMemo &editor);
