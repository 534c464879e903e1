#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class TLoginDialog;
}

// The database login: "Database Login", the connection's name, a user name and a masked password,
// each at most 31 characters. OK is the default button, Esc and the close box cancel.
class TLoginDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TLoginDialog)
public:
    TLoginDialog(const QString &databaseName, const QString &userName, QWidget *parent = nullptr);
    ~TLoginDialog() override;

    QString userName() const;
    QString password() const;

    // Esc, "Cancel" and the close box end the dialog with modal result 2.
    void reject() override;

private:
    void showEvent(QShowEvent *event) override;

    const std::unique_ptr<Ui::TLoginDialog> m_ui;
};

// Runs the login for a connection; false when the user did not confirm it. The password goes
// only to the caller.
bool LoginDialog(const QString &databaseName, QString &userName, QString &password);
