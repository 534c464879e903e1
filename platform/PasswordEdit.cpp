#include "platform/PasswordEdit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLoggingCategory>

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
    if (className == QLatin1String("PasswordEdit") && object != nullptr && object->isWidgetType())
        return new PasswordEditAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

// The bridge warns on stderr, once per key, that it cannot send a caret move of an object
// without a text interface: that would count the password's characters into the program's
// output. Its warnings are turned off; every other category keeps its filter.
QLoggingCategory::CategoryFilter previousFilter = nullptr;

void quietBridgeFilter(QLoggingCategory *category)
{
    if (previousFilter != nullptr)
        previousFilter(category);
    if (qstrcmp(category->categoryName(), "qt.accessibility.atspi") == 0)
        category->setEnabled(QtWarningMsg, false);
}

}  // namespace

PasswordEdit::PasswordEdit(QWidget *parent) : QLineEdit(parent)
{
    // Factories installed later are asked first, so this one comes before the toolkit's own;
    // it answers only for this class.
    static const bool installed = [] {
        QAccessible::installFactory(&passwordEditFactory);
        previousFilter = QLoggingCategory::installFilter(&quietBridgeFilter);
        return true;
    }();
    Q_UNUSED(installed);
    setEchoMode(QLineEdit::Password);
}
