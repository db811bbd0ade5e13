/*
 * Collects the parts of a table request and joins them into one path with a query string. The
 * comparison methods turn their value into text and hand it to filter(), which encodes it and
 * appends it, so filters add up in call order, while select, limit and offset keep only the last
 * value given. Nothing is joined until path() runs, which leaves the object unchanged.
 */
#include "platform/backend/query.h"

namespace palomir::backend {

Query::Query(QString table) : m_table(std::move(table)) {}

QString Query::encode(const QString& value) {
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

QString Query::valueText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
        // 17 significant digits let a double be read back exactly, at the price of 0.1 becoming
        // 0.10000000000000001.
        return QString::number(value.toDouble(), 'g', 17);
    default:
        return value.toString();
    }
}

Query& Query::filter(const QString& column, const QString& op, const QString& value) {
    // Operator and value are encoded together, so eq("name", "a&b") gives name=eq.a%26b and the
    // ampersand cannot start another parameter.
    m_filters << encode(column) + '=' + encode(op + '.' + value);
    return *this;
}

Query& Query::select(const QString& columns) {
    m_select = columns;
    return *this;
}

Query& Query::eq(const QString& c, const QVariant& v) {
    return filter(c, "eq", valueText(v));
}
Query& Query::neq(const QString& c, const QVariant& v) {
    return filter(c, "neq", valueText(v));
}
Query& Query::gt(const QString& c, const QVariant& v) {
    return filter(c, "gt", valueText(v));
}
Query& Query::gte(const QString& c, const QVariant& v) {
    return filter(c, "gte", valueText(v));
}
Query& Query::lt(const QString& c, const QVariant& v) {
    return filter(c, "lt", valueText(v));
}
Query& Query::lte(const QString& c, const QVariant& v) {
    return filter(c, "lte", valueText(v));
}
Query& Query::like(const QString& c, const QString& p) {
    return filter(c, "like", p);
}
Query& Query::ilike(const QString& c, const QString& p) {
    return filter(c, "ilike", p);
}
Query& Query::isNull(const QString& c) {
    return filter(c, "is", "null");
}
Query& Query::notNull(const QString& c) {
    return filter(c, "not.is", "null");
}

Query& Query::in(const QString& column, const QVariantList& values) {
    // Every element quoted, so commas, parentheses and quotes inside values stay values.
    QStringList items;
    for (const auto& v : values) {
        QString text = valueText(v);
        // Backslashes are doubled before quotes are escaped; in the other order the backslash
        // added for a quote would itself be doubled and the quote would end the value early.
        text.replace('\\', QStringLiteral("\\\\")).replace('"', QStringLiteral("\\\""));
        items << '"' + text + '"';
    }
    return filter(column, "in", '(' + items.join(',') + ')');
}

Query& Query::order(const QString& column, bool ascending, Nulls nulls) {
    QString term = column + (ascending ? ".asc" : ".desc");
    if (nulls == Nulls::First)
        term += ".nullsfirst";
    else if (nulls == Nulls::Last)
        term += ".nullslast";
    m_order << term;
    return *this;
}

Query& Query::limit(int count) {
    m_limit = count;
    return *this;
}

Query& Query::offset(int count) {
    m_offset = count;
    return *this;
}

Query& Query::range(int from, int to) {
    m_offset = from;
    // Both ends count: range(20, 39) gives offset 20 and limit 20. A reversed range gives limit 0,
    // which path() still sends because the optional holds a value.
    m_limit = std::max(0, to - from + 1);
    return *this;
}

QString Query::path() const {
    QStringList parts{"select=" + encode(m_select)};
    parts += m_filters;
    if (!m_order.isEmpty())
        parts << "order=" + encode(m_order.join(','));
    if (m_limit)
        parts << "limit=" + QString::number(*m_limit);
    if (m_offset)
        parts << "offset=" + QString::number(*m_offset);
    return "/rest/v1/" + encode(m_table) + '?' + parts.join('&');
}

} // namespace palomir::backend
