#pragma once

#include <QStringView>

namespace history {

// Whether a statement's text may carry a secret, so that it is never kept: a password
// (SET PASSWORD, ... PASSWORD '...', IDENTIFIED BY / WITH / VIA, MASTER_PASSWORD, a connection
// string's password=), an encryption key (AES_ENCRYPT, pgp_sym_encrypt, PRAGMA key) or a secret
// of a server or a credential. Read without regard to case, quotes or comments: a word inside a
// literal counts as much as a keyword, so a text is refused rather than kept when in doubt.
bool carriesSecret(QStringView text);

}  // namespace history
