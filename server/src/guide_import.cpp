/*
 * Streams an XMLTV guide into the store beside the one in use, and makes it current only once it
 * has been read. Bytes from the panel or the playlist's own guide URL go through one receiver into
 * the reader, whose callbacks queue rows under the next generation number; those rows are
 * committed in batches as they come. A last short transaction writes that number to the playlist
 * row and so switches guides. A failure or a stop deletes the new rows and leaves the number
 * alone, while an answer with no usable guide switches to an empty generation and per-channel
 * fetching.
 */
#include "guide_import.h"

#include "guide_store.h"
#include "list_import.h"
#include "outside_fetch.h"
#include "playlist_import.h"
#include "provider_answers.h"
#include "provider_client.h"
#include "xmltv.h"

#include <iostream>
#include <map>
#include <memory>
#include <unordered_set>

namespace palomir::server {

namespace {

// Channels and programmes both count towards this limit on rows per transaction.
constexpr size_t kBatch = 5000;
// Each row binds 7 values, so a full insert binds 1400.
constexpr size_t kRowsPerInsert = 200;

// What a guide read must not leave behind: rows of a generation that never became current.
void dropGeneration(Connection& conn, const std::string& playlistId, long long generation,
                    bool keep) {
    // With keep, all generations but the given one go; without it, only that one does. Table names
    // cannot be bound, hence the fixed list.
    for (auto table : {"guide_programmes", "guide_channels"}) {
        Statement st(conn, std::string("DELETE FROM ") + table + " WHERE playlist_id = ? AND " +
                               (keep ? "generation <> ?" : "generation = ?"));
        st.bindAll({playlistId, generation});
        st.step();
    }
}

// Without a generation the column is left out of the update, so recording a failure keeps the
// current guide. A missing error is written as null, which clears an earlier message.
void record(Connection& conn, const std::string& playlistId, const char* status,
            const std::optional<std::string>& error, long long now,
            std::optional<long long> generation = std::nullopt) {
    Statement st(conn, std::string("UPDATE user_playlists SET guide_status = ?, guide_error = ?, "
                                   "guide_updated_at = ?, guide_checked_at = ?") +
                           (generation ? ", guide_generation = ?" : "") + " WHERE id = ?");
    // The order must follow the placeholders: the optional generation sits between the two times
    // and the id.
    std::vector<Value> binds{std::string(status), error ? Value(*error) : Value(), isoNow(), now};
    if (generation)
        binds.emplace_back(*generation);
    binds.emplace_back(playlistId);
    st.bindAll(binds);
    st.step();
}

// The panel's zone from its login answer: an IANA name, else its clock's offset, else UTC.
void keepZone(Connection& conn, const std::string& playlistId, const LoginAnswer& login) {
    // At most one of the two gets a value. Both columns are overwritten, so a panel that stops
    // telling its zone also clears what an earlier login stored.
    Value zone, offset;
    if (login.timezone && PanelZone::named(*login.timezone))
        zone = *login.timezone;
    else if (login.timeNow && login.timestampNow)
        if (auto minutes = offsetFromPanelClock(*login.timeNow, *login.timestampNow))
            offset = *minutes;
    Statement st(conn,
                 "UPDATE user_playlists SET guide_zone = ?, guide_offset_min = ? WHERE id = ?");
    st.bindAll({zone, offset, playlistId});
    st.step();
}

} // namespace

// Returns nothing when a guide became current, even a partial one, and also after the switch to
// per-channel fetching. Otherwise it returns the reason; an unknown playlist and a stop return one
// without recording a status.
std::optional<std::string> importGuide(Context& ctx, const std::string& playlistId,
                                       const std::atomic<bool>& stop) {
    auto conn = ctx.db.acquire();
    const long long now = ctx.now();
    // Empty until a new number is chosen, so that a failure before then deletes no rows.
    std::optional<long long> generation;
    // Declared outside the try so that the handlers can use it. By the time they do, the batch
    // transaction, which lives inside the try, has been destroyed. An exception thrown here from a
    // handler reaches the caller.
    auto fail = [&](const std::string& reason) {
        if (generation)
            dropGeneration(*conn, playlistId, *generation, false);
        record(*conn, playlistId, guide_status::kFailed, reason, now);
        return reason;
    };
    try {
        ProviderAccount account = providerAccount(ctx, *conn, playlistId);
        // A playlist names its guide itself (url-tvg), or has none; a panel serves its own.
        std::optional<ProviderClient> client;
        // The client stays empty on this path, which later selects the outside fetch.
        if (account.playlistUrl) {
            if (!account.guideUrl)
                return fail("A lista não indica um guia de programação.");
        } else {
            client.emplace(account.host, account.username, account.password, ctx.config.limits,
                           account.headers);
            const auto loginAnswer = client->get("");
            const LoginAnswer login = readLogin(loginAnswer.status, loginAnswer.body);
            if (!login.accepted)
                return fail("O provedor recusou a conta ao pedir o guia.");
            keepZone(*conn, playlistId, login);
        }
        // Read after keepZone, because the zone used for this import's times comes from this
        // state.
        auto state = guideState(*conn, playlistId);
        if (!state)
            return std::string("Lista não encontrada.");
        // What an import that died left is dropped; the current guide stays until replaced.
        dropGeneration(*conn, playlistId, state->generation, true);
        // With 7 current, leftovers other than 7 are gone and new rows are written as 8. Success
        // stores 8 and deletes the rest; failure deletes only 8.
        generation = state->generation + 1;

        const long long from = now - kGuideDaysBack * 86400;
        const long long to = now + kGuideDaysAhead * 86400;
        Statement channel(*conn, "INSERT INTO guide_channels (playlist_id, generation, "
                                 "channel_id, channel_key) VALUES (?, ?, ?, ?) ON CONFLICT "
                                 "DO NOTHING");
        std::unordered_set<std::string> channels;
        // Rows go in batches of multi-row inserts (a round trip per row is most of the time on
        // PostgreSQL). On SQLite, whose writer holds the whole store, a batch never waits on the
        // network with the lock held: it is written at the end of each piece received.
        const bool shared = ctx.db.shared();
        struct Pending {
            std::string channel;
            long long start, stop;
            std::string title, description;
        };
        std::vector<Pending> pending;
        // Sizes run from 1 to 200, since the queue is flushed on reaching 200; full batches reuse
        // one prepared statement.
        std::map<size_t, std::unique_ptr<Statement>> inserts; // by rows per statement
        // kept counts programmes accepted from the reader, including duplicates that the insert
        // then ignores.
        size_t inBatch = 0, kept = 0;
        std::unique_ptr<Transaction> tx;
        // The transaction opens with the first row to write, so a piece that yields none opens
        // nothing.
        auto writing = [&] {
            if (!tx)
                tx = std::make_unique<Transaction>(*conn);
        };
        // Writes the queue inside the open transaction without committing. The empty check also
        // prevents an insert with no rows, which would be invalid SQL.
        auto flush = [&] {
            if (pending.empty())
                return;
            writing();
            auto it = inserts.find(pending.size());
            if (it == inserts.end()) {
                std::string sql = "INSERT INTO guide_programmes (playlist_id, generation, "
                                  "channel_id, start, stop, title, description) VALUES ";
                for (size_t i = 0; i < pending.size(); ++i)
                    sql += i ? ", (?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?)";
                it = inserts
                         .emplace(pending.size(), std::make_unique<Statement>(
                                                      *conn, sql + " ON CONFLICT DO NOTHING"))
                         .first;
            }
            std::vector<Value> binds;
            binds.reserve(pending.size() * 7);
            for (auto& p : pending) {
                binds.insert(binds.end(),
                             {playlistId, *generation, std::move(p.channel), p.start, p.stop,
                              std::move(p.title),
                              p.description.empty() ? Value() : Value(std::move(p.description))});
            }
            it->second->bindAll(binds);
            it->second->step();
            it->second->reset();
            pending.clear();
        };
        // Queued rows must be flushed first, or they would miss this transaction. With nothing
        // queued or open it does nothing but reset the count.
        auto commit = [&] {
            flush();
            if (tx)
                tx->commit();
            tx.reset();
            inBatch = 0;
        };
        auto counted = [&] {
            if (++inBatch >= kBatch)
                commit();
        };
        // Called for declared channels and for those named by a kept programme, so a channel the
        // guide never declares still gets its row. The set spares a repeated id another insert.
        auto addChannel = [&](const std::string& id) {
            if (id.empty() || !channels.insert(id).second)
                return;
            writing();
            channel.bindAll({playlistId, *generation, id, guideKey(id)});
            channel.step();
            channel.reset();
            counted();
        };
        const PanelZone zone = state->zone;
        XmltvLimits limits;
        limits.maxBytes = ctx.config.limits.maxGuideBytes;
        limits.maxTime = std::chrono::seconds(ctx.config.limits.maxGuideSeconds);
        XmltvReader reader(
            limits, [&zone](long long local) { return zone.toUtc(local); },
            [&](XmltvProgramme&& p) {
                // Keeps what overlaps the window: a programme running across its start stays,
                // while one ending exactly at from or starting exactly at to is dropped.
                if (p.stop <= from || p.start >= to)
                    return;
                // Must come before the next statement, which moves the channel id away.
                addChannel(p.channel);
                pending.push_back({std::move(p.channel), p.start, p.stop, std::move(p.title),
                                   std::move(p.description)});
                if (pending.size() >= kRowsPerInsert)
                    flush();
                ++kept;
                counted();
            },
            [&](const std::string& id, const std::string&) { addChannel(id); });
        bool stopped = false;
        std::exception_ptr failure; // not thrown through the HTTP client
        // Returning false ends the transfer: on a stop, on a stored exception, or when the reader
        // wants no more.
        auto receive = [&](const char* data, size_t n) {
            if (stop) {
                stopped = true;
                return false;
            }
            try {
                const bool more = reader.feed(data, n);
                if (!shared)
                    commit();
                return more;
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        };
        // The outside fetch reports failure by throwing, so only the panel path changes this.
        int status = 200;
        if (client) {
            status = client->guide(receive);
        } else {
            OutsidePolicy policy = outsidePolicy(ctx.config);
            policy.maxBytes = ctx.config.limits.maxGuideBytes;
            policy.total = std::chrono::seconds(ctx.config.limits.maxGuideSeconds);
            try {
                fetchOutside(
                    *account.guideUrl, policy,
                    [&](std::string_view bytes) { return receive(bytes.data(), bytes.size()); },
                    &stop, &account.headers);
            } catch (const OutsideFetchError& e) {
                // After a stop or a stored exception the fetch error is only a consequence, and is
                // dropped so that the first cause is the one reported.
                if (!stop && !failure)
                    throw ImportError(std::string("Guia da lista: ") + e.what());
            }
        }
        // Rethrown with its original type, so the handlers below still tell an ImportError from
        // the rest.
        if (failure)
            std::rethrow_exception(failure);
        const XmltvEnd end = reader.finish();
        // Writes the tail of fewer than 200 rows, along with any the reader delivered on
        // finishing.
        commit();
        if (stopped) {
            dropGeneration(*conn, playlistId, *generation, false);
            return std::string("parada do servidor");
        }
        // kept is also zero when the guide has programmes but all lie outside the window.
        if (status != 200 || kept == 0) {
            // No whole guide: channels are asked one by one as viewers look at them.
            dropGeneration(*conn, playlistId, *generation, false);
            std::string why = status == 0     ? "O provedor não respondeu ao pedir o guia."
                              : status != 200 ? "O provedor não tem guia completo (erro " +
                                                    std::to_string(status) + ")."
                                              : "O guia do provedor veio vazio.";
            // In the step that switches: a channel asked meanwhile must not count as fresh
            // with no programmes in the new generation.
            Transaction done(*conn);
            Statement forget(*conn, "DELETE FROM guide_fetches WHERE playlist_id = ?");
            forget.bind(1, playlistId);
            forget.step();
            // The number advances although the new generation is empty, and the previous guide's
            // rows go in the same transaction.
            record(*conn, playlistId, guide_status::kPerChannel, why, now, *generation);
            dropGeneration(*conn, playlistId, *generation, true);
            done.commit();
            return std::nullopt;
        }
        // A guide that was cut or malformed still becomes current with the programmes read so far,
        // marked partial with this note.
        std::optional<std::string> note;
        if (end == XmltvEnd::Cut)
            note = "Guia cortado: " + reader.error();
        else if (end == XmltvEnd::Malformed)
            note = "Guia com erro, lido até onde foi possível: " + reader.error();
        {
            Transaction done(*conn);
            record(*conn, playlistId, note ? guide_status::kPartial : guide_status::kReady, note,
                   now, *generation);
            done.commit();
        }
        // The old generation goes after the switch: readers already read the new one.
        dropGeneration(*conn, playlistId, *generation, true);
        return std::nullopt;
    } catch (const ImportError& e) {
        // This message is recorded as it stands; other exceptions get a general prefix.
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(std::string("Erro ao importar o guia: ") + e.what());
    }
}

} // namespace palomir::server
