#include "history/SecretFilter.h"

#include <QRegularExpression>
#include <QString>

namespace history {

bool carriesSecret(QStringView text)
{
    // Words that name a secret wherever they stand (in a keyword, a function's name, a literal,
    // a column's name): PASSWORD covers SET PASSWORD, ALTER ROLE ... PASSWORD, MASTER_PASSWORD,
    // OLD_PASSWORD(), "password=" of a connection string; IDENTIFIED covers IDENTIFIED BY, WITH
    // and VIA; ENCRYPT and DECRYPT the functions that take a key.
    static const QRegularExpression secretWords(
        QStringLiteral("password|passwd|identified|secret|credential|encrypt|decrypt|"
                       // a connection string's short spelling (PWD=...)
                       "\\bpwd\\b|"
                       // SQLCipher's keys: PRAGMA [schema.]key / rekey / hexkey / hexrekey, and
                       // ATTACH ... KEY '...'
                       "\\bpragma\\b[^;]*\\b(hex)?(re)?key\\b|\\battach\\b[^;]*\\bkey\\b"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    // Case folding first: a keyword typed in any case, and letters whose folding the
    // expression's own case rules would not see.
    const QString folded = text.toString().toCaseFolded();
    return secretWords.match(folded).hasMatch();
}

}  // namespace history
