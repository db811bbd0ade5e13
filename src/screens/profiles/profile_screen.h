#pragma once

#include "services/user_service.h"

#include <QAbstractListModel>
#include <QObject>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::screens {

// The tiles of the profile screen: one row per profile, oldest first, and a last row for
// "Novo perfil" while fewer than the most profiles are listed. A new list is applied as rows
// inserted, removed and changed, so a view keeps its current tile across reloads.
class ProfileTiles : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCountProperty NOTIFY countChanged)

public:
    static constexpr int kMaxProfiles = 5;
    enum Role {
        NameRole = Qt::UserRole + 1,
        ColorRole,
        AvatarRole,
        KidsRole,
        AddRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Profile>& profiles() const { return m_profiles; }
    bool canAdd() const { return m_profiles.size() < kMaxProfiles; }
    void apply(const QList<Profile>& profiles);

signals:
    void countChanged();

private:
    int rowCountProperty() const { return rowCount(); }
    void insertProfile(int row, const Profile& profile);
    void removeProfile(int row);

    QList<Profile> m_profiles;
    bool m_addRow = false; // none until the first list has been applied
};

// Who is watching: the account's profiles, opened (with their PIN when locked), created, edited.
class ProfileScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool switchUse READ switchUse CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QAbstractListModel* tiles READ tilesModel CONSTANT)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY canAddChanged)

public:
    static constexpr int kMaxProfiles = ProfileTiles::kMaxProfiles;

    ProfileScreenState(backend::BackendClient& client, bool switchUse, QObject* parent = nullptr);

    bool switchUse() const { return m_switchUse; }
    bool loading() const { return m_loading; }
    const QList<Profile>& profiles() const { return m_tiles.profiles(); }
    ProfileTiles& tiles() { return m_tiles; }
    QAbstractListModel* tilesModel() { return &m_tiles; }
    bool canAdd() const { return m_tiles.canAdd(); }

    Q_INVOKABLE void select(int index);
    Q_INVOKABLE void edit(int index);
    Q_INVOKABLE void create();
    Q_INVOKABLE void logout();
    Q_INVOKABLE void back();

    QCoro::Task<> _load();
    QCoro::Task<> _select(Profile profile);
    // True, false, or nothing when the dialog was dismissed.
    static QCoro::Task<std::optional<bool>> _askPin(Profile profile);
    QCoro::Task<> _createOrEdit(std::optional<Profile> existing);
    QCoro::Task<> _logout();

signals:
    void loadingChanged();
    void canAddChanged();

private:
    backend::BackendClient& m_client;
    bool m_switchUse;
    bool m_loading = true;
    ProfileTiles m_tiles;
};

} // namespace palomir::screens
