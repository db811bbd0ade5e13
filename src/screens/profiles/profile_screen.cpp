/*
 * Keeps the profile page and its tile model in step with the server's list. ProfileTiles shows the
 * profiles followed by an optional add tile, and apply() turns a newly loaded list into row
 * inserts and removals. ProfileScreenState loads that list when constructed and again after the
 * dialog reports a change. Choosing a profile goes through its PIN, if one is needed, to
 * ProfileStore and the home page. Its coroutines can outlive the page, so they test a QPointer
 * after waiting.
 */
#include "screens/profiles/profile_screen.h"

#include "platform/backend/backend_client.h"
#include "platform/detach.h"
#include "screens/common/pin_dialog.h"
#include "screens/profiles/profile_dialog.h"
#include "screens/routes.h"
#include "services/pin.h"
#include "ui/dialogs.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QPointer>
#include <QSet>

namespace palomir::screens {

namespace {
bool sameProfile(const Profile& a, const Profile& b) {
    return a.id == b.id && a.name == b.name && a.color_theme == b.color_theme &&
           a.is_kids == b.is_kids && a.avatar_url == b.avatar_url && a.pin_hash == b.pin_hash;
}
} // namespace

// --- tiles --------------------------------------------------------------------------------------

int ProfileTiles::rowCount(const QModelIndex& parent) const {
    // A valid parent has no children, as the model is flat. The add tile counts as one row beyond
    // the profiles.
    return parent.isValid() ? 0 : static_cast<int>(m_profiles.size()) + (m_addRow ? 1 : 0);
}

QVariant ProfileTiles::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    // With three profiles the add tile is row 3, an index that m_profiles does not have.
    if (index.row() >= m_profiles.size()) {
        // The add tile: every role answers with its type, the view binds them all.
        switch (role) {
        case NameRole:
        case ColorRole:
            return QString();
        case KidsRole:
            return false;
        case AddRole:
            return true;
        }
        // The avatar role ends here with an invalid variant, the same answer as for a profile
        // without an avatar.
        return {};
    }
    const Profile& p = m_profiles.at(index.row());
    switch (role) {
    case NameRole:
        return p.name;
    case ColorRole:
        return p.color_theme;
    case AvatarRole:
        return p.avatar_url ? QVariant(*p.avatar_url) : QVariant();
    case KidsRole:
        return p.is_kids;
    case AddRole:
        return false;
    }
    return {};
}

QHash<int, QByteArray> ProfileTiles::roleNames() const {
    return {{NameRole, "name"},
            {ColorRole, "colorTheme"},
            {AvatarRole, "avatar"},
            {KidsRole, "isKids"},
            {AddRole, "isAdd"}};
}

void ProfileTiles::insertProfile(int row, const Profile& profile) {
    // The begin call has to come before the list changes and the end call after it, or attached
    // views lose track of their rows. The row count is signalled once, by apply().
    beginInsertRows({}, row, row);
    m_profiles.insert(row, profile);
    endInsertRows();
}

void ProfileTiles::removeProfile(int row) {
    beginRemoveRows({}, row, row);
    m_profiles.removeAt(row);
    endRemoveRows();
}

// Edits the rows in place instead of resetting the model, so a view can keep its tiles and current
// position. After step i, rows 0 to i carry the ids of the new list in order. Example: A B C
// becoming C A. At step 0, C leaves row 2 and is inserted at row 0, giving C A B; at step 1, A
// already matches; the loop at the end then removes B.
void ProfileTiles::apply(const QList<Profile>& profiles) {
    const int before = rowCount();
    QSet<QString> listed;
    for (const auto& p : profiles)
        listed.insert(p.id);
    for (int i = 0; i < profiles.size(); ++i) {
        const Profile& p = profiles.at(i);
        // Rows no longer listed go first, so that the ones that stay line up.
        while (i < m_profiles.size() && !listed.contains(m_profiles.at(i).id))
            removeProfile(i);
        if (i < m_profiles.size() && m_profiles.at(i).id == p.id) {
            if (!sameProfile(m_profiles.at(i), p)) {
                m_profiles[i] = p;
                emit dataChanged(index(i), index(i));
            }
            continue;
        }
        // A profile further down has moved up: it leaves its old place.
        for (int j = i + 1; j < m_profiles.size(); ++j) {
            // Removing it before the insert below keeps the same id from appearing in two rows.
            if (m_profiles.at(j).id == p.id) {
                removeProfile(j);
                break;
            }
        }
        insertProfile(i, p);
    }
    while (m_profiles.size() > profiles.size())
        removeProfile(static_cast<int>(m_profiles.size()) - 1);
    // The add tile goes after the new profiles are in, so a view that held it moves onto the
    // profile that took the last place.
    const int last = static_cast<int>(m_profiles.size());
    // The add tile's row number equals the number of profiles, so `last` serves for both showing
    // and hiding it.
    if (canAdd() && !m_addRow) {
        beginInsertRows({}, last, last);
        m_addRow = true;
        endInsertRows();
    } else if (!canAdd() && m_addRow) {
        beginRemoveRows({}, last, last);
        m_addRow = false;
        endRemoveRows();
    }
    // Compares totals, not steps: when four profiles and the add tile become five profiles without
    // it, there are 5 rows before and after, and nothing is emitted.
    if (rowCount() != before)
        emit countChanged();
}

// --- screen -------------------------------------------------------------------------------------

ProfileScreenState::ProfileScreenState(backend::BackendClient& client, bool switchUse,
                                       QObject* parent)
    : QObject(parent), m_client(client), m_switchUse(switchUse) {
    detach(_load(), "profile list");
}

void ProfileScreenState::select(int index) {
    // Checked against the profiles and not the rows, so the add tile's index is ignored here;
    // create() serves that tile.
    if (index >= 0 && index < profiles().size())
        detach(_select(profiles().at(index)), "profile choice");
}

void ProfileScreenState::edit(int index) {
    if (index >= 0 && index < profiles().size())
        detach(_createOrEdit(profiles().at(index)), "profile edit");
}

void ProfileScreenState::create() {
    detach(_createOrEdit(std::nullopt), "profile creation");
}

void ProfileScreenState::logout() {
    detach(_logout(), "sign-out");
}

void ProfileScreenState::back() {
    if (m_switchUse && ui::context().navigator)
        ui::context().navigator->pop();
}

QCoro::Task<> ProfileScreenState::_load() {
    QPointer<ProfileScreenState> self(this);
    // A load that begins with the flag already set changes nothing and so emits nothing.
    if (!m_loading) {
        m_loading = true;
        emit loadingChanged();
    }
    std::optional<QList<Profile>> loaded;
    try {
        loaded = co_await ProfilesService::list();
    } catch (const std::exception& e) {
        // The old list stays; the screen shows no message for it.
        qWarning("profile list failed: %s", e.what());
    }
    if (!self)
        co_return;
    // Read before apply() changes the tiles, to be compared with the value afterwards.
    const bool couldAdd = canAdd();
    // A failed first load still applies the empty list: "Novo perfil" is offered.
    const QList<Profile> list = loaded ? *loaded : profiles();
    m_tiles.apply(list);
    // Cleared before either signal below goes out, so a slot that reads the page sees the finished
    // state.
    m_loading = false;
    if (canAdd() != couldAdd)
        emit canAddChanged();
    emit loadingChanged();
}

QCoro::Task<> ProfileScreenState::_select(Profile profile) {
    QPointer<ProfileScreenState> self(this);
    // The PIN of a child profile is not asked for on entry, but _createOrEdit() asks for the PIN
    // of any profile that has one.
    if (profile.hasPin() && !profile.is_kids) {
        auto ok = co_await _askPin(profile);
        if (!self || ok != std::optional<bool>(true))
            co_return;
    }
    ProfileStore::set(profile);
    if (self)
        showHome(m_client);
}

QCoro::Task<std::optional<bool>> ProfileScreenState::_askPin(Profile profile) {
    // The PIN dialog works on this local, which the coroutine frame keeps alive until the co_await
    // is over.
    PinDialogState state(profile);
    co_return co_await askPin(state);
}

QCoro::Task<> ProfileScreenState::_createOrEdit(std::optional<Profile> existing) {
    QPointer<ProfileScreenState> self(this);
    // The PIN comes before the dialog, so its fields are not shown to someone who cannot enter it.
    // A new profile has none to ask for.
    if (existing && existing->hasPin()) {
        auto ok = co_await _askPin(*existing);
        if (!self || ok != std::optional<bool>(true))
            co_return;
    }
    auto* dialogs = ui::context().dialogs;
    if (!dialogs)
        co_return;
    ProfileDialogState state(existing);
    // The dialog's state does the saving and deleting itself; the result only says whether the
    // list has to be loaded again.
    const bool changed = co_await dialogs->profile(&state);
    if (!self)
        co_return;
    if (changed)
        co_await _load();
}

QCoro::Task<> ProfileScreenState::_logout() {
    QPointer<ProfileScreenState> self(this);
    try {
        co_await m_client.signOut();
    } catch (const std::exception& e) {
        qWarning("sign-out failed: %s", e.what());
    }
    // Runs whether or not the server confirmed the sign-out, so no profile stays active on this
    // device. Only the navigation depends on the page still being there.
    ProfileStore::clear();
    if (self && ui::context().navigator)
        ui::context().navigator->popToFirst();
}

} // namespace palomir::screens
