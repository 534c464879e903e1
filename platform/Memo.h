#pragma once

#include "querytext/Rules.h"

#include <QPlainTextEdit>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

// What the editor hands its keys to first: a list of names that opens over the text (the
// completion). It takes Ctrl+Space, and while its list is open the keys that belong to the list.
class EditorKeyTaker
{
public:
    // Ctrl+Space.
    virtual void trigger() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    // Whether the key was taken, before the editor handles it; keyTyped once the editor has.
    virtual bool takeKey(QKeyEvent *event) = 0;
    virtual void keyTyped() = 0;
    // Whether a shortcut's key belongs to the open list rather than to the shortcut.
    virtual bool isListKey(const QKeyEvent *event) const = 0;

protected:
    ~EditorKeyTaker() = default;
};

// The multi-line editor. Its lines, for the query text rules, are the lines the user typed
// (split at line breaks); word wrap is for display only. Replacing the lines is one undoable
// edit, so Ctrl+Z brings back what was replaced.
class TMemo : public QPlainTextEdit
{
    Q_OBJECT
    Q_PROPERTY(bool WordWrap READ WordWrap WRITE setWordWrap)
public:
    explicit TMemo(QWidget *parent = nullptr);

    bool WordWrap() const;
    void setWordWrap(bool isOn);

    querytext::EditorLines &Lines() { return m_lines; }
    const querytext::EditorLines &Lines() const { return m_lines; }

    // Earlier texts: Ctrl+Up and Ctrl+Down step through recallTexts (newest first), each step one
    // undoable edit, and past the newest the text being typed comes back. openHistory joins the
    // context menu.
    void setHistory(std::function<QStringList()> recallTexts, QAction *openHistory);
    // Puts the text in place of the editor's, as one undoable edit.
    void putText(const QString &text);

    // The completion of names that Ctrl+Space opens (owned by the editor).
    void setCompletion(EditorKeyTaker *completion) { m_completion = completion; }

protected:
    bool event(QEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void recall(int step);

    void fitWrapToLines(int position, int charsRemoved, int charsAdded);

    // The typed lines, split once per change of the text, so that reading them one by one
    // stays linear in the length of the text.
    const std::vector<std::string> &typedLines() const;

    class LinesAdapter : public querytext::EditorLines
    {
    public:
        explicit LinesAdapter(TMemo &memo) : m_memo(memo) {}
        int count() const override;
        std::string line(int index) const override;
        void replaceAll(const std::vector<std::string> &lines) override;

    private:
        TMemo &m_memo;
    };
    LinesAdapter m_lines{*this};
    mutable std::vector<std::string> m_typedLines;
    mutable bool m_isTypedLinesValid = false;

    std::function<QStringList()> m_recallTexts;
    QAction *m_openHistory = nullptr;
    QStringList m_recalled;  // the texts of the stepping under way, newest first
    int m_recallIndex = -1;  // the text shown of them; -1: the one being typed
    QString m_typed;
    bool m_isRecalling = false;
    EditorKeyTaker *m_completion = nullptr;
};
