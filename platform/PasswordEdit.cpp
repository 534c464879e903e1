#include "platform/PasswordEdit.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

class PasswordEditAccessible final : public QAccessibleWidget
{
public:
    explicit PasswordEditAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) {
            const auto *edit = static_cast<const QLineEdit *>(widget());
            return QString(edit->text().size(), QLatin1Char('*'));
        }
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.passwordEdit = true;
        state.editable = true;
        state.selectableText = false;
        return state;
    }

    // No text interface (nor an editable one): the bridge drops text events of an object
    // without one, and no client can read or select the text.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface || type == QAccessible::EditableTextInterface)
            return nullptr;
        return QAccessibleWidget::interface_cast(type);
    }
};

QAccessibleInterface *passwordEditFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("TPasswordEdit") && object != nullptr && object->isWidgetType())
        return new PasswordEditAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

TPasswordEdit::TPasswordEdit(QWidget *parent) : QLineEdit(parent)
{
    // Factories installed later are asked first, so this one comes before the toolkit's own;
    // it answers only for this class.
    static const bool installed = (QAccessible::installFactory(&passwordEditFactory), true);
    Q_UNUSED(installed);
    setEchoMode(QLineEdit::Password);
}
