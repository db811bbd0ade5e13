/*
 * Brings the title lists of providers into the catalog table, and asks providers about logins,
 * adult categories and a series' episodes. Requests put a list id in a pending set, from which one
 * worker thread takes ids; a scheduler thread adds imports cut short and lists grown old. An
 * import downloads each kind of title to a temporary file, writes it to catalog_staging in
 * batches, and merges the staged rows into the catalog in one transaction, so readers keep the
 * previous catalog until then. The mutex guards the pending set and the running id and is released
 * during imports. A lock in the store, taken before the list's state is read, keeps a list to one
 * import at a time, and import_starts counts the starts that did not end.
 */
#include "importer.h"

#include "crypto.h"
#include "provider_answers.h"
#include "schema.h"
#include "text.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace palomir::server {

namespace fs = std::filesystem;

namespace {

// Titles staged per transaction. A larger batch means fewer commits, but the count of titles on
// screen moves less often.
constexpr size_t kBatch = 5000;
constexpr int kConnectTimeout = 10;
// In seconds, and for each wait for data, not the whole transfer: a big list may take longer in
// all as long as bytes keep coming.
constexpr int kReadTimeout = 120;

// A provider's text cut to what the catalog column stores.
Value clip(const char* column, const std::optional<std::string>& v) {
    // Looked up once and kept. The column name must be one the catalog table has, since both
    // lookups are dereferenced without a check.
    static const Table& catalog = *findTable("catalog");
    return v ? Value(clipped(*catalog.column(column), *v)) : Value();
}
// An absent number becomes an empty Value and not 0, so an unknown year or rating stays distinct
// from a real zero.
Value opt(const std::optional<long long>& v) {
    return v ? Value(*v) : Value();
}
Value opt(const std::optional<double>& v) {
    return v ? Value(*v) : Value();
}

// Percent-encodes byte by byte, leaving letters, digits and the four marks below as they are. A
// space (0x20) becomes %20, and a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9. Without
// this, a password holding & or = would break the query apart.
std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// What a provider needs to recognise the list's owner; accountOf fills it, with the password
// already decrypted, so it must stay out of logs and messages.
struct Account {
    std::string userId, host, username, password;
};

// Rounds up to whole megabytes, so that a small limit does not read as 0 MB: 1 byte gives 1 MB,
// 1048576 bytes give 1 MB, and 1048577 give 2 MB.
std::string megabytes(size_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// A provider's answer read whole; `status` 0 when the provider could not be reached.
struct Answer {
    // Stays 0 too when the answer was cut off at the limit, because the transfer was cancelled;
    // tooBig tells the two cases apart.
    int status = 0;
    std::string body;
    bool tooBig = false; // cut off at the limit
};

// One provider, one account: builds the player API addresses with credentials encoded.
class ProviderClient {
public:
    // Members are initialised in the order they are declared, so m_host is filled before m_client
    // reads it. The limits are kept by reference and must outlive the client.
    ProviderClient(std::string host, std::string username, std::string password,
                   const Limits& limits)
        : m_host(std::move(host)),
          m_query("/player_api.php?username=" + encode(username) + "&password=" + encode(password)),
          m_client(m_host), m_limits(limits) {
        m_client.set_connection_timeout(kConnectTimeout);
        m_client.set_read_timeout(kReadTimeout);
        // The query is escaped by encode() already, so the address goes out exactly as built here.
        m_client.set_url_encode(false);
        // A redirect comes back with its own 3xx status; importNow treats it like any other status
        // that is not 200, as a refusal.
        m_client.set_follow_location(false);
    }

    // An empty action asks for the bare account query, which checkLogin uses. The action is
    // appended as it is, so a caller adding parameters must encode their values first.
    Answer get(const std::string& action) {
        Answer a;
        auto r = m_client.Get(action.empty() ? m_query : m_query + "&action=" + action,
                              [&](const char* data, size_t n) {
                                  // Checked before the piece is appended, so the body does not
                                  // grow past the limit. Answering false makes the library cancel
                                  // the transfer.
                                  if (a.body.size() + n > m_limits.maxProviderAnswerBytes) {
                                      a.tooBig = true;
                                      return false;
                                  }
                                  a.body.append(data, n);
                                  return true;
                              });
        if (r)
            a.status = r->status;
        return a;
    }

    // get() for the import, where an answer over the limit fails it with a reason.
    Answer getForImport(const std::string& action) {
        auto a = get(action);
        // Has to come before the status test: a cut-off answer also has status 0 and would
        // otherwise be reported as an unreachable provider.
        if (a.tooBig)
            throw ImportError("A resposta do provedor passa do limite de " +
                              megabytes(m_limits.maxProviderAnswerBytes) + " deste servidor.");
        if (a.status == 0)
            throw ImportError("Não foi possível falar com o servidor da lista.");
        return a;
    }

    // Streams a big answer into a file; answers the HTTP status, or 0 when unreachable.
    int download(const std::string& action, const fs::path& file, const std::atomic<bool>& stop) {
        // Truncates, because importNow uses one file for all three kinds of title in turn.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out)
            throw ImportError("Não foi possível gravar a lista recebida no servidor.");
        size_t written = 0;
        bool tooBig = false;
        auto r = m_client.Get(m_query + "&action=" + action, [&](const char* data, size_t n) {
            // The piece is counted before it is written, so the one that crosses the limit is not
            // stored. A stop is looked at with each piece, which lets a shutdown interrupt a long
            // download.
            written += n;
            tooBig = written > m_limits.maxListBytes;
            if (!tooBig)
                out.write(data, static_cast<std::streamsize>(n));
            return !tooBig && !stop.load() && out.good();
        });
        if (tooBig)
            throw ImportError("A lista do provedor passa do limite de " +
                              megabytes(m_limits.maxListBytes) + " deste servidor.");
        // A download cancelled by a stop ends here with 0 as well, so the caller must look at the
        // stop flag before it reads 0 as unreachable.
        return r ? r->status : 0;
    }

private:
    std::string m_host, m_query;
    httplib::Client m_client;
    const Limits& m_limits;
};

} // namespace

// Looks for each word anywhere in the name, with both sides passed through foldCase, so "adult"
// also finds "ADULTOS". The folded words are built once, on the first call.
bool isAdultName(const std::string& name) {
    static const std::vector<std::u32string> words = [] {
        std::vector<std::u32string> w;
        for (auto s : {"adult", "xxx", "porn", "+18", "18+", "erotic", "erótic", "sex", "onlyfans",
                       "privacy"})
            w.push_back(foldCase(s));
        return w;
    }();
    auto folded = foldCase(name);
    for (const auto& w : words)
        if (folded.find(w) != std::u32string::npos)
            return true;
    return false;
}

// Starts both threads, which use the mutex, the condition variable and the pending set at once.
// The scheduler makes its first pass without a pause, so interrupted imports are queued right at
// start.
Importer::Importer(Context& ctx) : m_ctx(ctx) {
    m_thread = std::thread([this] { worker(); });
    m_scheduler = std::thread([this] {
        using Clock = std::chrono::steady_clock;
        // On a shared store, imports that another instance left when it stopped are looked for
        // often, so that a list is not left half imported for long.
        const auto pause = m_ctx.db.shared() ? std::chrono::seconds(3) : kRefreshCheck;
        std::optional<Clock::time_point> refreshed;
        bool first = true;
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            // resume and refreshStale lock the mutex themselves, and it cannot be locked twice by
            // one thread; their queries would also hold up schedule().
            lock.unlock();
            try {
                if (first || m_ctx.db.shared())
                    resume(first);
            } catch (const std::exception& e) {
                std::cerr << "resuming list imports failed: " << e.what() << "\n";
            }
            try {
                // The loop may turn every 3 seconds, but this check keeps its own interval. The
                // time is noted before the call, so a check that fails also waits a full interval
                // before the next try.
                if (!refreshed || Clock::now() - *refreshed >= kRefreshCheck) {
                    refreshed = Clock::now();
                    refreshStale();
                }
            } catch (const std::exception& e) {
                std::cerr << "list refresh check failed: " << e.what() << "\n";
            }
            first = false;
            lock.lock();
            // The condition variable is shared with the worker, so each schedule() wakes this wait
            // too; the predicate sends it back to sleep unless the server is stopping.
            m_wake.wait_for(lock, pause, [this] { return m_stopping.load(); });
        }
    });
}

// The flag is set under the mutex so that a thread between testing its predicate and going to
// sleep cannot miss the wake-up. The joins wait for a running import, which sees the flag during a
// download or after staging a kind of title.
Importer::~Importer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    m_scheduler.join();
}

// Asks the configured providers in order and answers with the first that accepts the login, even
// if that account is expired or disabled. When none accepts, one refusal outweighs unreachable
// hosts: with the first host down and the second refusing, the result is Refused.
LoginCheck Importer::checkLogin(const std::string& username, const std::string& password) const {
    LoginCheck last;
    last.reason = m_ctx.config.providerHosts.empty()
                      ? "Nenhum servidor de lista configurado."
                      : "Não foi possível falar com o servidor da lista.";
    bool refused = false;
    for (const auto& host : m_ctx.config.providerHosts) {
        ProviderClient client(host, username, password, m_ctx.config.limits);
        auto r = client.get("");
        // An answer over the limit has status 0 too, but the host did reply, so it goes on to
        // readLogin.
        if (r.status == 0 && !r.tooBig)
            continue; // unreachable: the next provider may know the account
        auto answer = readLogin(r.status, r.body);
        if (!answer.accepted) {
            refused = true; // never retried: panels ban addresses that repeat bad logins
            continue;
        }
        LoginCheck ok{LoginCheck::Result::Accepted,
                      host,
                      {},
                      answer.expDate,
                      answer.maxConnections,
                      answer.activeCons};
        if (answer.status != "Active") {
            ok.result = LoginCheck::Result::AccountProblem;
            ok.reason = answer.status == "Expired"
                            ? "A conta da lista está expirada."
                            : "A conta da lista está desativada no provedor.";
        }
        return ok;
    }
    if (refused) {
        last.result = LoginCheck::Result::Refused;
        last.reason = "Usuário ou senha da lista incorretos.";
    }
    return last;
}

// Stops at the first adult category found. A kind whose categories cannot be read is passed over,
// so false also covers lists that could not be fully checked.
bool Importer::listHasAdult(const std::string& host, const std::string& username,
                            const std::string& password) const {
    ProviderClient client(host, username, password, m_ctx.config.limits);
    for (auto action : {"get_vod_categories", "get_series_categories", "get_live_categories"}) {
        try {
            auto r = client.getForImport(action);
            for (const auto& [id, name] : readCategories(r.status, r.body))
                if (isAdultName(name))
                    return true;
        } catch (const ImportError&) {
        }
    }
    return false;
}

// Accepts a list that is being imported now as well; it then gets another turn, and importClaimed
// decides under the lock whether there is still work to do.
void Importer::schedule(const std::string& playlistId) {
    {
        std::lock_guard lock(m_mutex);
        m_pending.insert(playlistId);
    }
    m_wake.notify_all();
}

// Takes one list at a time. An id moves from m_pending to m_running without the mutex being
// released between, so resume and refreshStale see it in one or the other. Exceptions are caught
// here because one leaving the thread would end the process.
void Importer::worker() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_stopping)
            return;
        auto id = *m_pending.begin();
        m_pending.erase(m_pending.begin());
        m_running = id;
        lock.unlock();
        try {
            importClaimed(id);
        } catch (const std::exception& e) {
            std::cerr << "list import failed: " << e.what() << "\n";
        }
        lock.lock();
        m_running.clear();
    }
}

void Importer::importClaimed(const std::string& playlistId) {
    // The lock lives on a connection of its own: when this process dies the connection closes,
    // the lock goes with it, and another instance takes the list over.
    auto holder = m_ctx.db.connect();
    if (!holder->tryLock("import:" + playlistId))
        return; // another instance imports it now
    // Read under the lock: another instance may have finished it in the meantime.
    std::string status;
    long long starts = 0, importedAt = 0;
    {
        // A list that is gone, or has no host, gives no row and is dropped without an error.
        Statement st(*holder, "SELECT status, import_starts, COALESCE(imported_at, 0) FROM "
                              "user_playlists WHERE id = ? AND host IS NOT NULL");
        st.bind(1, playlistId);
        if (!st.step())
            return;
        status = st.text(0);
        starts = st.integer(1);
        importedAt = st.integer(2);
    }
    // importNow adds one to import_starts as it begins, sets it to 0 on success or failure and
    // takes one back on an orderly stop. What is left counts the starts whose process ended
    // midway.
    if (starts >= kMaxImportStarts) {
        // An import that kept dying with its process (a crash on its data) is not run again.
        Transaction tx(*holder);
        // The failed status and the removal of staged rows are committed together, so the list is
        // not left marked failed with rows still staged.
        Statement give(*holder, "UPDATE user_playlists SET status = 'erro', error = ?, "
                                "import_starts = 0, updated_at = ? WHERE id = ?");
        give.bindAll({"A importação da lista foi interrompida " + std::to_string(kMaxImportStarts) +
                          " vezes sem terminar; ligue a lista de novo para tentar outra vez.",
                      isoNow(), playlistId});
        give.step();
        Statement clean(*holder, "DELETE FROM catalog_staging WHERE playlist_id = ?");
        clean.bind(1, playlistId);
        clean.step();
        tx.commit();
        return;
    }
    bool stale = status == "pronto" && importedAt < m_ctx.now() - kRefreshAfterSeconds;
    // Makes a needless turn harmless: a list just finished is "pronto" with 0 starts and a recent
    // date, and returns here. A "pronto" list with starts above 0 is a refresh cut short, and goes
    // on.
    if (status != "importando" && starts == 0 && !stale)
        return;
    if (auto error = importNow(playlistId))
        std::cerr << "list import failed: " << *error << "\n";
}

void Importer::resume(bool atStart) {
    std::vector<std::string> due;
    {
        auto conn = m_ctx.db.acquire();
        // Failing imports clean up after themselves; what a crash left is cleaned once.
        if (atStart) {
            // Limited to failed lists: rows of an import to be resumed are cleared by importNow
            // when it starts again.
            Statement clean(*conn, "DELETE FROM catalog_staging WHERE playlist_id IN (SELECT id "
                                   "FROM user_playlists WHERE status = 'erro')");
            clean.step();
        }
        // Starts above 0 find interrupted refreshes, whose status stays "pronto". On a shared
        // store this also finds lists another instance is importing; the lock in importClaimed
        // turns those away.
        Statement st(*conn,
                     "SELECT id FROM user_playlists WHERE host IS NOT NULL AND (import_starts > 0 "
                     "OR status = 'importando')");
        while (st.step())
            due.push_back(st.text(0));
    }
    {
        std::lock_guard lock(m_mutex);
        for (const auto& id : due)
            if (id != m_running)
                m_pending.insert(id);
    }
    if (!due.empty())
        m_wake.notify_all();
}

// Queues ready lists whose last import is older than kRefreshAfterSeconds. One without an import
// date counts as imported at 0, and so is due. The connection is given back before the mutex is
// taken.
void Importer::refreshStale() {
    std::vector<std::string> due;
    {
        auto conn = m_ctx.db.acquire();
        Statement st(*conn,
                     "SELECT id FROM user_playlists WHERE host IS NOT NULL AND status = 'pronto' "
                     "AND COALESCE(imported_at, 0) < ?");
        st.bind(1, m_ctx.now() - kRefreshAfterSeconds);
        while (st.step())
            due.push_back(st.text(0));
    }
    std::lock_guard lock(m_mutex);
    for (const auto& id : due)
        if (id != m_running) // a refresh takes a while: the next check must not queue it again
            m_pending.insert(id);
    if (!due.empty())
        m_wake.notify_all();
}

namespace {

// Reads the list's account and opens the stored password with the at-rest key and the owner's user
// id. An ImportError here tells the user to link the list again, as when the password cannot be
// opened or the host is empty.
Account accountOf(Context& ctx, Connection& conn, const std::string& playlistId) {
    Statement st(conn, "SELECT user_id, host, username, password FROM user_playlists WHERE id = ?");
    st.bind(1, playlistId);
    if (!st.step())
        throw ImportError("Lista não encontrada.");
    Account a{st.text(0), st.text(1), st.text(2), ""};
    auto plain = crypto::open(st.text(3), ctx.atRestKey, a.userId);
    if (!plain || a.host.empty())
        throw ImportError("A conta da lista não está completa; ligue-a de novo.");
    a.password = *plain;
    return a;
}

// A failure path must not throw again: the list would stay "importando".
void removeQuietly(const fs::path& file) {
    // This overload reports errors through its argument instead of throwing. The file may not
    // exist yet, for instance when the account could not be read.
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Staged rows carry the list and its category order first, then the content columns.
// The SET list of an upsert of content rows: every column but the key takes the new row's value.
const std::string& takeExcluded() {
    // external_id is left out because it is part of the key the conflict was found on. A column
    // named title adds ", title = excluded.title"; category_order is not among the content
    // columns, so it is put first by hand.
    static const std::string updates = [] {
        std::string updates = "category_order = excluded.category_order";
        for (const auto& c : catalogContentColumns())
            if (c != "external_id")
                updates += ", " + c + " = excluded." + c;
        return updates;
    }();
    return updates;
}

const std::string& stagingInsert() {
    static const std::string sql = [] {
        std::string marks;
        // Two marks more than there are content columns, for playlist_id and category_order: 3
        // content columns would give "?, ?, ?, ?, ?".
        for (size_t i = 0; i < catalogContentColumns().size() + 2; ++i)
            marks += i ? ", ?" : "?";
        // A title listed twice keeps its last entry.
        return "INSERT INTO catalog_staging (playlist_id, category_order, " +
               columnJoin(catalogContentColumns()) + ") VALUES (" + marks +
               ") ON CONFLICT (playlist_id, external_id) DO UPDATE SET " + takeExcluded();
    }();
    return sql;
}

// The staged list into the catalog: ids of titles still listed are kept.
std::string stagingMerge(const Dialect& dialect) {
    // The id is set on insert but is not in the update list, which is how a title already in the
    // catalog keeps its id. The text depends on the store's dialect, so it is built for each call.
    return "INSERT INTO catalog (id, playlist_id, category_order, " +
           columnJoin(catalogContentColumns()) + ") SELECT " + dialect.newUuid() +
           ", s.playlist_id, s.category_order, " + columnJoin(catalogContentColumns(), "s.") +
           " FROM catalog_staging s WHERE s.playlist_id = ?1 ON CONFLICT(playlist_id, "
           "external_id) DO UPDATE SET " +
           takeExcluded();
}

} // namespace

// Runs one import from start to end and answers nothing on success, or the reason it failed or
// stopped. The caller must hold the list's import lock, since the staged rows and the temporary
// file are named by the list alone.
std::optional<std::string> Importer::importNow(const std::string& playlistId) {
    auto conn = m_ctx.db.acquire();
    // Called from the handlers below, when the Transaction objects of the try block have already
    // been destroyed. Setting import_starts to 0 keeps resume from picking the failed list up
    // again.
    auto setFailed = [&](const std::string& reason) {
        // What was staged goes too: the catalog stays as the last good import left it.
        Statement clean(*conn, "DELETE FROM catalog_staging WHERE playlist_id = ?");
        clean.bind(1, playlistId);
        clean.step();
        Statement st(*conn, "UPDATE user_playlists SET status = 'erro', error = ?, "
                            "import_starts = 0, updated_at = ? WHERE id = ?");
        st.bindAll({reason, isoNow(), playlistId});
        st.step();
        return reason;
    };
    // A stop is no failure of the import: it does not count towards the bound on starts.
    auto stopped = [&] {
        // Takes back the one added at the start and leaves the status alone. A first import stays
        // "importando", which resume looks for; a refresh back at 0 starts keeps its old import
        // date, so refreshStale finds it.
        Statement st(*conn, "UPDATE user_playlists SET import_starts = CASE WHEN import_starts > 0 "
                            "THEN import_starts - 1 ELSE 0 END "
                            "WHERE id = ?");
        st.bind(1, playlistId);
        st.step();
        return std::string("parada do servidor");
    };
    fs::path tmp = fs::path(m_ctx.config.dataDir) / ("import-" + playlistId + ".json");
    try {
        Account account = accountOf(m_ctx, *conn, playlistId);
        // A ready list stays "pronto", its catalog on screen, while a refresh runs; only a first
        // import (or a new link) shows "importando" and the count of titles as they arrive.
        bool refresh = false;
        {
            Statement status(*conn, "SELECT status FROM user_playlists WHERE id = ?");
            status.bind(1, playlistId);
            refresh = status.step() && status.text(0) == "pronto";
        }
        {
            // Counted before any provider data is read, so that an import that takes the
            // process down is not started forever.
            Statement st(*conn, refresh
                                    ? "UPDATE user_playlists SET import_starts = import_starts + 1 "
                                      "WHERE id = ?2"
                                    : "UPDATE user_playlists SET status = 'importando', "
                                      "imported_titles = 0, import_starts = import_starts + 1, "
                                      "updated_at = ?1 WHERE id = ?2");
            st.bindAll({isoNow(), playlistId});
            st.step();
            // Rows left by an interrupted run would otherwise be merged as if the provider still
            // listed them.
            Statement clean(*conn, "DELETE FROM catalog_staging WHERE playlist_id = ?");
            clean.bind(1, playlistId);
            clean.step();
        }
        ProviderClient client(account.host, account.username, account.password,
                              m_ctx.config.limits);
        bool hasAdult = false;
        // Runs on across the three kinds: with 3 film categories numbered 0 to 2, the first series
        // category gets 3.
        long long order = 0;
        long long received = 0;
        // Written with each batch, inside its transaction: one write per few thousand titles.
        Statement progress(*conn, "UPDATE user_playlists SET imported_titles = ? WHERE id = ?");
        // The count is written before the commit, so it becomes visible together with the rows it
        // counts. A refresh leaves it alone, as the old catalog is still the one on screen.
        auto commitBatch = [&](Transaction& batch) {
            if (!refresh) {
                progress.bindAll({received, playlistId});
                progress.step();
                progress.reset();
            }
            batch.commit();
        };
        struct Kind {
            const char* categories;
            const char* streams;
            const char* type;
        };
        for (auto kind : {Kind{"get_vod_categories", "get_vod_streams", "filme"},
                          Kind{"get_series_categories", "get_series", "serie"},
                          Kind{"get_live_categories", "get_live_streams", "canal"}}) {
            std::map<std::string, std::pair<std::string, long long>> categories;
            auto answer = client.getForImport(kind.categories);
            // The first entry of a repeated id wins, but its number is used up all the same: ids
            // 5, 5, 7 leave 5 with 0 and 7 with 2.
            for (const auto& [id, name] : readCategories(answer.status, answer.body))
                categories.try_emplace(id, name, order++);
            int status = client.download(kind.streams, tmp, m_stopping);
            if (m_stopping)
                return stopped(); // resumed at the next start
            if (status == 0)
                throw ImportError("Não foi possível falar com o servidor da lista.");
            if (status != 200)
                throw ImportError("O provedor recusou a lista (erro " + std::to_string(status) +
                                  ").");

            std::string type = kind.type;
            size_t inBatch = 0;
            // Opened after the download has ended, so no transaction stays open while waiting for
            // the provider.
            std::unique_ptr<Transaction> tx = std::make_unique<Transaction>(*conn);
            Statement ins(*conn, stagingInsert());
            std::ifstream list(tmp, std::ios::binary);
            readList(list, [&](const json& item) {
                auto t = readListedTitle(item, type);
                std::optional<std::string> category;
                std::optional<long long> position;
                if (t.categoryId)
                    if (auto it = categories.find(*t.categoryId); it != categories.end()) {
                        category = it->second.first;
                        position = it->second.second;
                    }
                bool adult = t.adult || (category && isAdultName(*category));
                // Noted before the test for an id, so an adult title that cannot be stored still
                // marks the list.
                hasAdult = hasAdult || adult;
                // Without an external id the row has no key to be matched by, in staging or in the
                // catalog.
                if (!t.externalId)
                    return;
                // The values must follow the column order of stagingInsert: the list, the category
                // order, then catalogContentColumns(). The two bare Value() entries fill columns
                // these titles leave empty; a column added there needs a value here in the same
                // place.
                ins.bindAll({playlistId, opt(position), clip("title", t.title), type,
                             clip("category", category), clip("cover_url", t.cover),
                             clip("backdrop_url", t.backdrop), clip("external_id", t.externalId),
                             clip("stream_ext", t.streamExt), adult ? 1LL : 0LL,
                             clip("series_key", t.seriesKey), Value(), Value(),
                             clip("description", t.description), opt(t.rating), opt(t.year),
                             opt(t.duration)});
                ins.step();
                ins.reset();
                ++received;
                if (++inBatch >= kBatch) {
                    commitBatch(*tx);
                    // The new Transaction is constructed before the old object is destroyed, so
                    // the old one must be committed first, as commitBatch does.
                    tx = std::make_unique<Transaction>(*conn);
                    inBatch = 0;
                }
            });
            // Commits the remainder: of 12000 titles, 5000 and 5000 went in the loop and 2000 go
            // here. It also closes the transaction when nothing is left over.
            commitBatch(*tx);
            // The last point at which a stop ends the import for this kind of title. Rows already
            // staged stay behind and are cleared when the import starts again.
            if (m_stopping)
                return stopped();
        }
        fs::remove(tmp);

        // The merge, then the titles that left go.
        Transaction tx(*conn);
        // From here to the commit everything is one transaction, so readers go from the old
        // catalog to the new one without seeing a mixture.
        Statement merge(*conn, stagingMerge(conn->dialect()));
        merge.bind(1, playlistId);
        merge.step();
        // The order matters. Episodes are not staged, so the first delete spares them; the second
        // removes those whose series has just gone. Its IS NOT NULL is needed because a null
        // inside NOT IN would make the test match nothing. The final count comes from staging,
        // since a title listed twice was counted twice on arrival, and so staging is emptied last.
        for (auto sql : {"DELETE FROM catalog WHERE playlist_id = ?1 AND content_type <> "
                         "'episodio' AND external_id NOT IN (SELECT external_id FROM "
                         "catalog_staging WHERE playlist_id = ?1)",
                         "DELETE FROM catalog WHERE playlist_id = ?1 AND content_type = 'episodio' "
                         "AND (series_key IS NULL OR series_key NOT IN (SELECT series_key FROM "
                         "catalog WHERE playlist_id = ?1 AND content_type = 'serie' AND "
                         "series_key IS NOT NULL))",
                         "UPDATE user_playlists SET imported_titles = (SELECT COUNT(*) FROM "
                         "catalog_staging WHERE playlist_id = ?1) WHERE id = ?1",
                         "DELETE FROM catalog_staging WHERE playlist_id = ?1"}) {
            Statement st(*conn, sql);
            st.bind(1, playlistId);
            st.step();
        }
        Statement done(*conn,
                       "UPDATE user_playlists SET status = 'pronto', error = NULL, has_adult = ?, "
                       "imported_at = ?, import_starts = 0, updated_at = ? WHERE id = ?");
        done.bindAll({hasAdult ? 1LL : 0LL, m_ctx.now(), isoNow(), playlistId});
        done.step();
        tx.commit();
        // The catalog is in and ready: the upkeep after it only helps the planner, and its
        // failure must not mark the list as failed.
        try {
            conn->exec(conn->dialect().afterCatalogLoad());
        } catch (const SqlError& e) {
            std::cerr << "catalog upkeep after an import failed: " << e.what() << "\n";
        }
        return std::nullopt;
    } catch (const ImportError& e) {
        removeQuietly(tmp);
        // These messages are written for the user and stored as they are; the handlers below put a
        // prefix before theirs.
        return setFailed(e.what());
    } catch (const SqlError& e) {
        removeQuietly(tmp);
        return setFailed(std::string("Erro ao gravar a lista: ") + e.what());
    } catch (const std::exception& e) {
        // Anything else too: a list left "importando" would be retried forever.
        removeQuietly(tmp);
        return setFailed(std::string("Erro ao importar a lista: ") + e.what());
    }
}

// Fetches one series' episodes straight into the catalog, without staging, and answers how many
// rows were written, new and updated together. Episodes the provider no longer names are left in
// place.
size_t Importer::importEpisodes(const std::string& playlistId,
                                const std::string& seriesExternalId) {
    auto conn = m_ctx.db.acquire();
    Statement find(*conn,
                   "SELECT series_key, category, category_order, is_adult FROM catalog WHERE "
                   "playlist_id = ? AND external_id = ? AND content_type = 'serie'");
    find.bindAll({playlistId, seriesExternalId});
    if (!find.step())
        throw std::invalid_argument("Série não encontrada na sua lista.");
    // Episodes take these from their series. The shared series_key is also what lets importNow
    // remove them once the series leaves the list.
    Value seriesKey = find.value(0), category = find.value(1), order = find.value(2),
          adult = find.value(3);
    // Drops the prefix up to the first colon: "series:123" gives "123". Without a colon, find
    // answers npos, adding 1 wraps to 0, and the whole id is used.
    auto seriesId = seriesExternalId.substr(seriesExternalId.find(':') + 1);
    Account account = accountOf(m_ctx, *conn, playlistId);
    ProviderClient client(account.host, account.username, account.password, m_ctx.config.limits);
    auto r = client.getForImport("get_series_info&series_id=" + encode(seriesId));
    auto episodes = readSeriesInfo(r.body);
    if (episodes.empty())
        return 0;
    Transaction tx(*conn);
    // An episode already stored keeps its id, category, adult mark and series key, as the update
    // list does not name them.
    Statement up(*conn,
                 "INSERT INTO catalog (id, playlist_id, title, content_type, category, "
                 "category_order, cover_url, external_id, stream_ext, is_adult, series_key, "
                 "season_number, episode_number, description, duration_min) VALUES (?, ?, ?, "
                 "'episodio', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(playlist_id, "
                 "external_id) DO UPDATE SET title = excluded.title, cover_url = "
                 "excluded.cover_url, stream_ext = excluded.stream_ext, season_number = "
                 "excluded.season_number, episode_number = excluded.episode_number, "
                 "description = excluded.description, duration_min = excluded.duration_min");
    size_t count = 0;
    for (const auto& e : episodes) {
        up.bindAll(
            {crypto::uuidV4(), playlistId, clip("title", e.title), category, order,
             clip("cover_url", e.cover), clip("external_id", "series:" + e.id + ":" + seriesId),
             clip("stream_ext", e.streamExt), adult, seriesKey, opt(e.season), opt(e.episodeNum),
             clip("description", e.plot), e.durationSecs ? Value(*e.durationSecs / 60) : Value()});
        up.step();
        up.reset();
        ++count;
    }
    tx.commit();
    return count;
}

} // namespace palomir::server
