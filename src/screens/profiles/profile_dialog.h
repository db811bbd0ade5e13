/*
 * Holds what the profile dialog edits, bound to its fields as properties, and starts the save or
 * delete. Nearly all properties share one changed() signal, so bindings such as canSave are
 * evaluated again whenever a field is edited. The dialog learns of success through done().
 */
#pragma once

#include "services/user_service.h"

#include <QObject>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::screens {

// The values of the profile dialog while it is open, and its save and delete.
class ProfileDialogState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEdit READ isEdit CONSTANT)
    Q_PROPERTY(QString name MEMBER m_name NOTIFY changed)
    Q_PROPERTY(QString color MEMBER m_color NOTIFY changed)
    Q_PROPERTY(QVariant avatarKey READ avatarKey WRITE setAvatarKey NOTIFY changed)
    Q_PROPERTY(bool kids MEMBER m_kids NOTIFY changed)
    Q_PROPERTY(bool lock MEMBER m_lock NOTIFY changed)
    Q_PROPERTY(QString pin MEMBER m_pin NOTIFY changed)
    // The ordered preferences as typed: "por, eng".
    Q_PROPERTY(QString audioLanguages MEMBER m_audioLanguages NOTIFY changed)
    Q_PROPERTY(QString subtitleLanguages MEMBER m_subtitleLanguages NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(QString pinHint READ pinHint CONSTANT)

public:
    explicit ProfileDialogState(std::optional<Profile> existing, QObject* parent = nullptr);

    bool isEdit() const { return m_existing.has_value(); }
    QVariant avatarKey() const;
    void setAvatarKey(const QVariant& key);
    bool saving() const { return m_saving; }
    // A name of spaces alone does not count, as _save() trims it before sending.
    bool canSave() const { return !m_saving && !m_name.trimmed().isEmpty(); }
    QString pinHint() const;

    Q_INVOKABLE void save();
    Q_INVOKABLE void remove();

    QCoro::Task<> _save();
    QCoro::Task<> _delete();

signals:
    void changed();
    // The dialog closes with true: something was saved or deleted.
    void done();

private:
    // Absent for a new profile. It is not replaced while the dialog is open, which lets isEdit and
    // pinHint be constant properties.
    std::optional<Profile> m_existing;
    QString m_name;
    QString m_color;
    // The bare key; _save() puts "icon:" in front of it.
    std::optional<QString> m_avatarKey;
    bool m_kids;
    bool m_lock;
    // Starts empty even when the profile has a PIN, of which just the hash is stored; pinHint
    // tells the user that one exists.
    QString m_pin;
    QString m_audioLanguages;
    QString m_subtitleLanguages;
    bool m_saving = false;
};

} // namespace palomir::screens
