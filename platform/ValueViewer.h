#pragma once

#include <QByteArrayView>
#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class ValueViewer;
}

// One value of the grid, whole and read-only, in a window of its own: a text wrapped to the
// window, a binary value (its 0x… or \x… digits) as a hex dump of its bytes. A value longer than
// the viewer shows is cut, and the window says how much of it shows.
class ValueViewer final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ValueViewer)
public:
    // The value as the grid has it (its bytes); the field's name goes into the title.
    ValueViewer(const QString &fieldName, QByteArrayView value, bool isBinary, QWidget *parent = nullptr);
    ~ValueViewer() override;

    // The most a viewer shows of a value: so many bytes of text, or of a binary value's bytes.
    static constexpr qsizetype shownBytes = qsizetype(4) << 20;

    QString shownText() const;

    // The hex dump of bytes: sixteen to a line, after the line's offset, the printable ASCII
    // characters at the end.
    static QString hexDump(QByteArrayView bytes);
    // The first maxBytes bytes of a binary value's text form ("0x" or "\x" and hex digits) into
    // bytes; false when the text is no such form.
    static bool decodeHex(QByteArrayView text, QByteArray &bytes, qsizetype maxBytes);

private:
    const std::unique_ptr<Ui::ValueViewer> m_ui;
};
