#include "platform/LoginDialog.h"

#include "platform/Form.h"
#include "ui_LoginDialog.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>

TLoginDialog::TLoginDialog(const QString &databaseName, const QString &userName, QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::TLoginDialog>())
{
    m_ui->setupUi(this);
    // A fixed dialog frame: no resizing, no minimize or maximize box.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);

    QLabel *nameLabel = m_ui->databaseNameLabel;
    nameLabel->setText(nameLabel->fontMetrics().elidedText(databaseName, Qt::ElideRight, nameLabel->maximumWidth()));
    m_ui->userNameEdit->setText(userName);
    // The typed password is never offered to assistive technology as text.
    m_ui->passwordEdit->setAccessibleName(m_ui->passwordLabel->text().remove(QLatin1Char('&')));

    connect(m_ui->okButton, &QPushButton::clicked, this, &TLoginDialog::accept);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &TLoginDialog::reject);

    if (userName.isEmpty())
        m_ui->userNameEdit->setFocus(Qt::OtherFocusReason);
    else
        m_ui->passwordEdit->setFocus(Qt::OtherFocusReason);
}

// Defined here because deleting m_ui needs the complete Ui::TLoginDialog, which the header only
// forward-declares.
TLoginDialog::~TLoginDialog() = default;

QString TLoginDialog::userName() const
{
    return m_ui->userNameEdit->text();
}

QString TLoginDialog::password() const
{
    return m_ui->passwordEdit->text();
}

void TLoginDialog::reject()
{
    done(mrCancel);
}

void TLoginDialog::showEvent(QShowEvent *event)
{
    // Spontaneous show events come from the window system, such as a restore; skipping them keeps
    // the place the user moved the dialog to.
    if (!event->spontaneous()) {
        // Centred on the screen, not on any window.
        const QScreen *screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QDialog::showEvent(event);
}

bool LoginDialog(const QString &databaseName, QString &userName, QString &password)
{
    TLoginDialog dialog(databaseName, userName);
    // On any other result both references keep the caller's values.
    if (dialog.exec() != mrOk)
        return false;
    userName = dialog.userName();
    password = dialog.password();
    return true;
}
