#pragma once

#include <QLineEdit>

// The login's password box: a line edit that shows each character as "*" and tells assistive
// technology nothing of its text. Qt's own line edit puts every typed or deleted character into
// its accessibility events, which any listener on the accessibility bus receives; this box's
// accessible object has no text interface, so the bridge sends no text events for it, and its
// value is one "*" per character.
class PasswordEdit final : public QLineEdit
{
    Q_OBJECT
public:
    explicit PasswordEdit(QWidget *parent = nullptr);
};
