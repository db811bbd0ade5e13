#pragma once

#include "screens/common/paged_list.h"
#include "services/catalog_service.h"

#include <QObject>

#include <optional>

namespace palomir::screens {

// What the list screens share: a title over a paged grid or list, and the way back.
class ListScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(palomir::screens::PagedList* list READ list CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    QString title() const { return m_title; }
    PagedList* list() const { return m_list; }
    // Now and next of the channel rows; null where the rows are not channels.
    NowNextStore* guide() const { return m_list->guide(); }
    // The text shown instead of the rows, empty while they show.
    virtual QString message() const;

    Q_INVOKABLE void back();

signals:
    void changed();

protected:
    ListScreenState(QString playlistId, QString title, int pageSize, PagedList::Fetch fetch,
                    QObject* parent);

    // Channel rows: their now and next, asked with `ask` (the guide service without one).
    void showGuide(NowNextStore::Ask ask);

    // The record of a row, or null for a row the list does not have.
    const CatalogItem* at(int row) const;

    const QString m_playlistId;

private:
    const QString m_title;
    PagedList* m_list;
};

// A whole category of movies and series as a poster grid, page after page.
class CategoryScreenState : public ListScreenState {
    Q_OBJECT
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)

public:
    static constexpr int kPageSize = 30;

    CategoryScreenState(QString playlistId, QString category, std::optional<QString> type,
                        QObject* parent = nullptr);

    QString message() const override;
    bool canRetry() const { return list()->failed(); }

    Q_INVOKABLE void open(int row);
    void _open(const CatalogItem& item);
};

// The live channels of one category; a chosen channel plays at once.
class ChannelListScreenState : public ListScreenState {
    Q_OBJECT

public:
    static constexpr int kPageSize = 50;

    ChannelListScreenState(QString playlistId, QString category, QObject* parent = nullptr,
                           NowNextStore::Ask guideAsk = {});

    Q_INVOKABLE void play(int row);
    void _play(const CatalogItem& item);
    // The guide over this folder's channels.
    Q_INVOKABLE void openGuide();
};

// The +18 titles of one content type: a poster grid, or a channel list for "canal".
class AdultListScreenState : public ListScreenState {
    Q_OBJECT
    Q_PROPERTY(bool isChannel READ _isChannel CONSTANT)

public:
    static constexpr int kPageSize = 30;

    AdultListScreenState(QString playlistId, QString type, QString label, QObject* parent = nullptr,
                         NowNextStore::Ask guideAsk = {});

    bool _isChannel() const { return m_type == QLatin1String("canal"); }

    Q_INVOKABLE void open(int row);
    void _open(const CatalogItem& item);

private:
    const QString m_type;
};

} // namespace palomir::screens
