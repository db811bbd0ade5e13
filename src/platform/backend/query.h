#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace palomir::backend {

enum class Nulls { Default, First, Last };

// Builds the path and query string of one REST request on a table: select, filters, order and
// page window, every value percent-encoded.
class Query {
public:
    explicit Query(QString table);

    Query& select(const QString& columns);
    Query& eq(const QString& column, const QVariant& value);
    Query& neq(const QString& column, const QVariant& value);
    Query& gt(const QString& column, const QVariant& value);
    Query& gte(const QString& column, const QVariant& value);
    Query& lt(const QString& column, const QVariant& value);
    Query& lte(const QString& column, const QVariant& value);
    Query& like(const QString& column, const QString& pattern);
    Query& ilike(const QString& column, const QString& pattern);
    Query& isNull(const QString& column);
    Query& notNull(const QString& column);
    Query& in(const QString& column, const QVariantList& values);
    Query& order(const QString& column, bool ascending = true, Nulls nulls = Nulls::Default);
    Query& limit(int count);
    Query& offset(int count);
    // Rows from..to inclusive, as the page window.
    Query& range(int from, int to);

    const QString& table() const { return m_table; }
    // "/rest/v1/<table>?…"
    QString path() const;

    // RFC 3986: unreserved characters stay, everything else is %XX of its UTF-8 bytes.
    static QString encode(const QString& value);
    static QString valueText(const QVariant& value);

private:
    Query& filter(const QString& column, const QString& op, const QString& value);

    QString m_table;
    QString m_select = QStringLiteral("*");
    QStringList m_filters;
    QStringList m_order;
    std::optional<int> m_limit, m_offset;
};

} // namespace palomir::backend
