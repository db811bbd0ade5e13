#pragma once

#include "catalog_service.h"
#include "paged_list.h"

#include <QObject>

#include <optional>

namespace palomir::screens {

// A whole category of movies and series as a poster grid, page after page.
class CategoryScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(palomir::screens::PagedList* list READ list CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)

public:
    static constexpr int kPageSize = 30;

    CategoryScreenState(QString playlistId, QString category, std::optional<QString> type,
                        QObject* parent = nullptr);

    QString title() const { return m_category; }
    PagedList* list() const { return m_list; }
    // The text shown instead of the grid, empty while the grid shows.
    QString message() const;
    bool canRetry() const { return m_list->failed(); }

    Q_INVOKABLE void open(int row);
    Q_INVOKABLE void back();
    void _open(const CatalogItem& item);

signals:
    void changed();

private:
    QString m_playlistId;
    QString m_category;
    std::optional<QString> m_type;
    PagedList* m_list;
};

// The live channels of one category; a chosen channel plays at once.
class ChannelListScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(palomir::screens::PagedList* list READ list CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    static constexpr int kPageSize = 50;

    ChannelListScreenState(QString playlistId, QString category, QObject* parent = nullptr);

    QString title() const { return m_category; }
    PagedList* list() const { return m_list; }
    QString message() const;

    Q_INVOKABLE void play(int row);
    Q_INVOKABLE void back();
    void _play(const CatalogItem& item);

signals:
    void changed();

private:
    QString m_playlistId;
    QString m_category;
    PagedList* m_list;
};

// The +18 titles of one content type: a poster grid, or a channel list for "canal".
class AdultListScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool isChannel READ _isChannel CONSTANT)
    Q_PROPERTY(palomir::screens::PagedList* list READ list CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    static constexpr int kPageSize = 30;

    AdultListScreenState(QString playlistId, QString type, QString label,
                         QObject* parent = nullptr);

    QString title() const;
    bool _isChannel() const { return m_type == QLatin1String("canal"); }
    PagedList* list() const { return m_list; }
    QString message() const;

    Q_INVOKABLE void open(int row);
    Q_INVOKABLE void back();
    void _open(const CatalogItem& item);

signals:
    void changed();

private:
    QString m_playlistId;
    QString m_type;
    QString m_label;
    PagedList* m_list;
};

} // namespace palomir::screens
