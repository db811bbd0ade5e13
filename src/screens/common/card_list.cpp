/*
 * A list model over string-keyed maps, replaced as a whole: roles are numbered by their place in
 * m_roles, and data turns the number back into the key.
 */
#include "screens/common/card_list.h"

namespace palomir::screens {

CardList::CardList(QList<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), m_roles(std::move(roles)) {}

int CardList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant CardList::data(const QModelIndex& index, int role) const {
    // With two roles, UserRole + 2 gives key 1; built-in roles such as DisplayRole give a negative
    // key and an empty answer.
    const int key = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() >= count() || key < 0 || key >= m_roles.size())
        return {};
    return m_rows.at(index.row()).value(QString::fromLatin1(m_roles.at(key)));
}

QHash<int, QByteArray> CardList::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_roles.at(i));
    return names;
}

void CardList::reset(QList<QVariantMap> rows) {
    // Must be worked out before the move replaces m_rows and empties rows.
    const bool counted = rows.size() != m_rows.size();
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (counted)
        emit countChanged();
}

} // namespace palomir::screens
