// A statement of the MYSQL driver and its cursor: the rows stream as the server sends them.

#include "engine/MariaDbLink.h"

#include "engine/RowCache.h"

#include <string>
#include <vector>

namespace engine::mariadb {

namespace {

// Whether a column's values are bytes rather than text. Numbers and dates also come with the
// binary character set, but as text; only the string types, BIT and GEOMETRY hold raw bytes.
bool isBinaryField(const MYSQL_FIELD &field)
{
    constexpr unsigned binaryCharset = 63;
    if (field.charsetnr != binaryCharset)
        return false;
    switch (field.type) {
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
        return true;
    default:
        return false;
    }
}

// The column's kind by its type; a string or a BLOB of the binary character set holds bytes.
ColumnKind kindOfField(const MYSQL_FIELD &field)
{
    if (isBinaryField(field))
        return ColumnKind::Binary;
    switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_YEAR:
        return ColumnKind::Number;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
        return ColumnKind::Text;
    default:
        return ColumnKind::Other;
    }
}

class MariaCursor final : public Cursor, private StatementEnding
{
public:
    // isInTransaction: the statement starts a transaction of its own (autocommit is off), which
    // ends with the statement.
    MariaCursor(std::shared_ptr<MariaLink> link, RunningStatement run, bool isInTransaction)
        : m_link(std::move(link)), m_run(std::move(run)), m_isInTransaction(isInTransaction)
    {
        if (isInTransaction)
            m_link->isOwnTransaction = true;
    }

    ~MariaCursor() override { m_run.drop(*this); }

    void start(const QByteArray &statement)
    {
        MYSQL *mysql = m_link->mysql;
        m_link->sendStatement(statement);
        if (mysql_read_query_result(mysql) != 0)
            throw m_link->failure();
        m_result.reset(mysql_use_result(mysql));
        if (m_result) {
            const unsigned count = mysql_num_fields(m_result.get());
            const MYSQL_FIELD *fields = mysql_fetch_fields(m_result.get());
            for (unsigned column = 0; column < count; ++column) {
                m_columnNames << QString::fromUtf8(fields[column].name, fields[column].name_length);
                m_isBinary.push_back(isBinaryField(fields[column]));
                m_kinds.append(kindOfField(fields[column]));
            }
            return;
        }
        if (mysql_field_count(mysql) != 0)
            throw m_link->failure();
        m_rowsAffected = qint64(mysql_affected_rows(mysql));
        m_isAtEnd = true;
        m_run.end(*this);
    }

    bool hasResultSet() const override { return !m_columnNames.isEmpty(); }
    QStringList columnNames() const override { return m_columnNames; }
    QList<ColumnKind> columnKinds() const override { return m_kinds; }
    qint64 rowsAffected() const override { return m_rowsAffected; }
    bool atEnd() const override { return m_isAtEnd; }

    qint64 fetch(RowCache &into, qint64 maxRows) override
    {
        qint64 fetched = 0;
        while (fetched < maxRows && !m_isAtEnd) {
            MYSQL_ROW row = mysql_fetch_row(m_result.get());
            if (!row) {
                m_isAtEnd = true;
                if (mysql_errno(m_link->mysql) != 0) {
                    const EngineError error = m_link->failure();
                    m_result.reset();
                    m_run.fail(*this);
                    throw error;
                }
                m_result.reset();
                m_run.end(*this);
                break;
            }
            const unsigned long *lengths = mysql_fetch_lengths(m_result.get());
            const unsigned count = mysql_num_fields(m_result.get());
            into.beginRow();
            for (unsigned column = 0; column < count; ++column) {
                if (!row[column])
                    into.appendNull();
                else if (m_isBinary[column])
                    appendHex(into, row[column], lengths[column]);
                else
                    into.appendValue(row[column], qsizetype(lengths[column]));
            }
            into.endRow();
            ++fetched;
        }
        return fetched;
    }

private:
    // Rows may still be coming: the server stops on the kill, and freeing the result reads and
    // drops what is already on the way.
    void discardRest() noexcept override
    {
        if (!m_result)
            return;
        if (!m_isAtEnd)
            m_link->killQuery();
        m_result.reset();
        try {
            m_link->dropMoreResults();
        } catch (const EngineError &) {
        }
    }

    // The statement's own transaction only read: it ends at once, by a rollback.
    void endAfterSuccess() override
    {
        m_link->dropMoreResults();
        if (m_isInTransaction) {
            m_link->runOwn("ROLLBACK");
            m_isInTransaction = false;
            m_link->isOwnTransaction = false;
        }
    }

    // A connection that has gone keeps its last status, which still tells of the statement's own
    // transaction: the link remembers whose it was.
    void endAfterFailure() noexcept override
    {
        if (m_isInTransaction && !m_link->isGone()) {
            ++m_link->statementsSent;
            if (mysql_query(m_link->mysql, "ROLLBACK") == 0)
                m_link->isOwnTransaction = false;
        }
        m_isInTransaction = false;
    }

    void appendHex(RowCache &into, const char *bytes, unsigned long length)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        m_hexBuffer.assign("0x");
        m_hexBuffer.reserve(2 + 2 * length);
        for (unsigned long i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            m_hexBuffer.push_back(digits[byte >> 4]);
            m_hexBuffer.push_back(digits[byte & 0x0F]);
        }
        into.appendValue(m_hexBuffer.data(), qsizetype(m_hexBuffer.size()));
    }

    const std::shared_ptr<MariaLink> m_link;
    RunningStatement m_run;  // after m_link: gives its slot back while the link is still there
    MariaResult m_result;
    bool m_isAtEnd = false;
    bool m_isInTransaction = false;
    QStringList m_columnNames;
    QList<ColumnKind> m_kinds;
    std::vector<bool> m_isBinary;
    std::string m_hexBuffer;
    qint64 m_rowsAffected = -1;
};

}  // namespace

std::unique_ptr<Cursor> startStatement(std::shared_ptr<MariaLink> link, RunningStatement run, bool isInTransaction,
                                       const QByteArray &statement)
{
    auto cursor = std::make_unique<MariaCursor>(std::move(link), std::move(run), isInTransaction);
    cursor->start(statement);
    return cursor;
}

}  // namespace engine::mariadb
