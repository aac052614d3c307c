// The shared-database parts of tavrod driven directly: the URI parser, the
// spool, the PostgreSQL store and a site's SharedLog through an outage of a
// real server started by the suite.
#include "login_book.h"
#include "options.h"
#include "customer_book_checks.h"
#include "pg_server.h"
#include "pg_store.h"
#include "shared_log.h"
#include "spool.h"
#include "sqlite_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace tavrod;

namespace {

EventRecord call(qint64 localId, const QString &site, const QString &number, const QString &name)
{
    EventRecord event;
    event.id = localId;
    event.kind = QStringLiteral("ReceiveCall");
    event.site = site;
    event.portName = QStringLiteral("COM1");
    event.at = QStringLiteral("2026-12-07T10:00:%1.000Z").arg(localId % 60, 2, 10, QChar(u'0'));
    event.object = {{"event", "ReceiveCall"}, {"id", localId},       {"site", site},
                    {"at", event.at},        {"portName", "COM1"}, {"callState", 1},
                    {"cidInfo", QJsonObject{{"lNumber", number}, {"lName", name}}}};
    event.json = QJsonDocument(event.object).toJson(QJsonDocument::Compact);
    return event;
}

bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

QList<QJsonObject> allEvents(PgStore &store)
{
    QList<QByteArray> rows;
    QString error;
    store.eventsAfter(0, 100000, &rows, &error);
    QList<QJsonObject> out;
    for (const QByteArray &row : rows)
        out.append(QJsonDocument::fromJson(row).object());
    return out;
}

QStringList numbersOf(const QJsonArray &calls)
{
    QStringList out;
    for (const QJsonValue &call : calls)
        out.append(call.toObject().value("cidInfo").toObject().value("lNumber").toString());
    return out;
}

} // namespace

class TestPgParts : public QObject
{
    Q_OBJECT

    PgServer m_server;
    int m_databases = 0;

    // A fresh database on the suite's server, as a parsed target.
    PgTarget freshDatabase()
    {
        const QString name = QStringLiteral("parts%1").arg(++m_databases);
        PgTarget target;
        QString error;
        const QString url = m_server.createDatabase(name, &error);
        if (url.isEmpty())
            qWarning("%s", qPrintable(error));
        parsePostgresUrl(url, &target, &error);
        return target;
    }

    void needServer()
    {
        if (!m_server.isRunning()) {
            QString error;
            if (PgServer::binDir().isEmpty())
                QSKIP("PostgreSQL is not installed (scripts/deps.sh installs postgresql-15)");
            QVERIFY2(m_server.start(&error), qPrintable(error));
        }
    }

private slots:
    void parsesConnectionUris()
    {
        PgTarget target;
        QString error;
        QVERIFY(parsePostgresUrl("postgresql://tavro:s%40cret@db.example:6543/calls?sslmode=require", &target, &error));
        QCOMPARE(target.user, QStringLiteral("tavro"));
        QCOMPARE(target.password, QStringLiteral("s@cret"));
        QCOMPARE(target.host, QStringLiteral("db.example"));
        QCOMPARE(target.port, 6543);
        QCOMPARE(target.database, QStringLiteral("calls"));
        QCOMPARE(target.options, QStringList{"sslmode=require"});
        QVERIFY(!target.display().contains("cret")); // logs never carry the password

        // A socket folder as host, with and without a user; IPv6 in brackets.
        target = {};
        QVERIFY(parsePostgresUrl("postgresql://postgres@/tavro?host=/run/postgresql", &target, &error));
        QCOMPARE(target.host, QStringLiteral("/run/postgresql"));
        QCOMPARE(target.user, QStringLiteral("postgres"));
        QCOMPARE(target.port, -1);
        QCOMPARE(target.display(), QStringLiteral("postgresql://postgres@/tavro?host=/run/postgresql"));
        target = {};
        QVERIFY(parsePostgresUrl("postgres://[::1]:5433/x", &target, &error));
        QCOMPARE(target.host, QStringLiteral("::1"));
        QCOMPARE(target.port, 5433);

        for (const char *bad : {"postgresql://host", "postgresql://h:99999/db", "postgresql://h/db?options=-c a=b",
                                "mysql://h/db", "postgresql://[::1/db"}) {
            target = {};
            error.clear();
            QVERIFY2(!parsePostgresUrl(QString::fromLatin1(bad), &target, &error), bad);
            QVERIFY(!error.isEmpty());
        }

        // On the command line: a database URI keeps the token and the spool
        // in the data folder (not beside the "file" the URI would be).
        Options options;
        QString message;
        QCOMPARE(parseOptions({"tavrod", "--db", "postgresql://u@/calls?host=/run/pg"}, &options, &message),
                 ParseResult::Run);
        QCOMPARE(QFileInfo(options.spoolPath).dir(), QFileInfo(defaultDbPath()).dir());
        QCOMPARE(QFileInfo(options.tokenFile).dir(), QFileInfo(defaultDbPath()).dir());
        QCOMPARE(parseOptions({"tavrod", "--db", "postgresql://u@/calls", "--spool", "/x/s.db"}, &options, &message),
                 ParseResult::Run);
        QCOMPARE(options.spoolPath, QStringLiteral("/x/s.db"));
        QCOMPARE(parseOptions({"tavrod", "--db", "postgresql://h:0/calls"}, &options, &message), ParseResult::Error);
        QVERIFY(message.contains("--db"));
    }

    void spoolKeepsEventsInOrderUntilForwarded()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("sub/spool.db");
        QString error;
        {
            Spool spool(path);
            QVERIFY2(spool.open(&error), qPrintable(error));
            QVERIFY(spool.append({call(3, "A", "0101", "a"), call(4, "A", "0102", "b")}, &error));
            QVERIFY(spool.append({call(5, "A", "0103", "c")}, &error));
            QVERIFY(spool.append({call(5, "A", "0103", "c")}, &error)); // the same again: kept once
            QCOMPARE(spool.count(), 3);
            QList<EventRecord> head;
            QVERIFY(spool.peek(2, &head, &error));
            QCOMPARE(head.size(), 2);
            QCOMPARE(head.at(0).id, 3);
            QCOMPARE(head.at(1).id, 4);
            QCOMPARE(head.at(1).object.value("cidInfo").toObject().value("lName").toString(), QStringLiteral("b"));
            QCOMPARE(head.at(1).json, call(4, "A", "0102", "b").json);
            QVERIFY(spool.remove(4, &error));
            QCOMPARE(spool.count(), 1);
        }
        // Reopened: what waits is still there, and the highest id ever spooled
        // survives even when nothing waits any more.
        Spool spool(path);
        QVERIFY(spool.open(&error));
        QCOMPARE(spool.count(), 1);
        QCOMPARE(spool.lastId(), 5);
        QVERIFY(spool.remove(5, &error));
        Spool again(path);
        QVERIFY(again.open(&error));
        QCOMPARE(again.count(), 0);
        QCOMPARE(again.lastId(), 5);
    }

    void storeNumbersAnnouncesAndSkipsWhatItHas()
    {
        needServer();
        const PgTarget target = freshDatabase();
        PgStore store(target), listener(target), second(target);
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        QVERIFY2(listener.open(&error), qPrintable(error));
        QVERIFY2(second.open(&error), qPrintable(error)); // migrating an up-to-date database is harmless
        QList<QJsonObject> announced;
        connect(&listener, &PgStore::notified, this,
                [&](const QByteArray &payload) { announced.append(QJsonDocument::fromJson(payload).object()); });

        QVERIFY2(store.append({call(1, "A", "0212345678", u"홍길동"_qs), call(2, "A", "01099998888", u"김철수"_qs)}, &error),
                 qPrintable(error));
        QVERIFY(second.append({call(1, "B", "0311112222", u"이영희"_qs)}, &error));
        // A batch sent again after a lost answer, with one new event.
        QVERIFY(store.append({call(2, "A", "01099998888", u"김철수"_qs), call(3, "A", "0510000000", "Kim")}, &error));

        QList<QJsonObject> stored = allEvents(store);
        QCOMPARE(stored.size(), 4);
        QStringList keys;
        for (const QJsonObject &event : stored)
            keys << event.value("site").toString() + QString::number(event.value("localId").toInteger());
        QCOMPARE(keys, (QStringList{"A1", "A2", "B1", "A3"}));
        for (int i = 1; i < stored.size(); ++i)
            QVERIFY(stored.at(i).value("id").toInteger() > stored.at(i - 1).value("id").toInteger());
        QCOMPARE(store.lastId(), stored.last().value("id").toInteger());
        qint64 last = 0;
        QVERIFY(store.lastLocalId("A", &last, &error));
        QCOMPARE(last, 3);
        QVERIFY(store.lastLocalId("C", &last, &error));
        QCOMPARE(last, 0);

        // Announced once each, in id order, as stored, the skipped one not again.
        QVERIFY(waitFor([&] { return announced.size() >= 4; }));
        QTest::qWait(100);
        QCOMPARE(announced, stored);

        // Search: two syllables, digits, case, the site, LIKE's own characters.
        const auto find = [&](CallQuery query) {
            CallPage page;
            QString failure;
            if (!store.findCalls(query, &page, &failure))
                qWarning("%s", qPrintable(failure));
            return page;
        };
        QCOMPARE(numbersOf(find({u"길동"_qs}).calls), QStringList{"0212345678"});
        QCOMPARE(numbersOf(find({u"철수"_qs}).calls), QStringList{"01099998888"});
        QCOMPARE(numbersOf(find({QStringLiteral("2345")}).calls), QStringList{"0212345678"});
        QCOMPARE(numbersOf(find({QStringLiteral("kIM")}).calls), QStringList{"0510000000"});
        QCOMPARE(numbersOf(find({QStringLiteral("0%0")}).calls), QStringList{});
        QCOMPARE(numbersOf(find({QStringLiteral("_")}).calls), QStringList{});
        CallQuery bySite;
        bySite.site = QStringLiteral("B");
        QCOMPARE(numbersOf(find(bySite).calls), QStringList{"0311112222"});
        CallQuery paged;
        paged.limit = 2;
        const CallPage first = find(paged);
        QCOMPARE(numbersOf(first.calls), (QStringList{"0510000000", "0311112222"}));
        QVERIFY(first.next > 0);
        paged.before = first.next;
        QCOMPARE(numbersOf(find(paged).calls), (QStringList{"01099998888", "0212345678"}));
    }

    void searchMeetsTheNameInAnyNormalFormAndAroundNul()
    {
        needServer();
        PgStore store(freshDatabase());
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        const auto nfd = [](const QString &text) { return text.normalized(QString::NormalizationForm_D); };
        QVERIFY2(store.append({call(1, "A", "0212345678", u"홍길동"_qs), call(2, "A", "0311112222", nfd(u"김영희"_qs)),
                               call(3, "A", "0423334444", u"앞"_qs + QChar(0) + u"뒤이름"_qs)},
                              &error),
                 qPrintable(error));
        const auto find = [&](const QString &q) {
            CallPage page;
            if (!store.findCalls({q}, &page, &error))
                qWarning("%s", qPrintable(error));
            return numbersOf(page.calls);
        };
        for (const QString &q : {nfd(u"길동"_qs), nfd(u"홍길동"_qs)})
            QCOMPARE(find(q), QStringList{"0212345678"});
        for (const QString &q : {u"영희"_qs, u"김영희"_qs})
            QCOMPARE(find(q), QStringList{"0311112222"});
        for (const QString &q : {u"뒤이름"_qs, u"뒤이"_qs, u"앞"_qs + QChar(0) + u"뒤"_qs})
            QCOMPARE(find(q), QStringList{"0423334444"});
    }

    void outcomesOfEachSiteFollowItsOwnNumbering()
    {
        needServer();
        PgStore store(freshDatabase());
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        const auto event = [](qint64 localId, const QString &site, const QJsonObject &object) {
            EventRecord record;
            record.id = localId;
            record.kind = object.value("event").toString();
            record.site = site;
            record.portName = QStringLiteral("COM1");
            record.at = QStringLiteral("2026-12-07T10:01:00.000Z");
            record.object = object;
            record.object.insert("id", localId);
            record.object.insert("at", record.at);
            record.object.insert("site", site);
            record.object.insert("portName", "COM1");
            record.json = QJsonDocument(record.object).toJson(QJsonDocument::Compact);
            return record;
        };
        // Both sites number from 1; B's call 1 is missed, A's call 1 pending.
        QVERIFY2(store.append({call(1, "A", "0211112222", "가"), call(1, "B", "0311112222", "나")}, &error),
                 qPrintable(error));
        QVERIFY2(store.append({event(2, "B", {{"event", "CallOutcome"}, {"callId", 1}, {"outcome", "missed"}})}, &error),
                 qPrintable(error));
        CallQuery missed;
        missed.openMissed = true;
        CallPage page;
        QVERIFY2(store.findCalls(missed, &page, &error), qPrintable(error));
        QCOMPARE(numbersOf(page.calls), QStringList{"0311112222"});
        const qint64 sharedId = page.calls.first()["id"].toInteger();
        QCOMPARE(page.calls.first()["outcome"].toString(), QStringLiteral("missed"));
        QList<QByteArray> rows;
        QVERIFY(store.eventsAfter(sharedId, 10, &rows, &error));
        QCOMPARE(QJsonDocument::fromJson(rows.last()).object().value("callId").toInteger(), sharedId);

        // The backlog is the site's own, in its numbering.
        QList<QJsonObject> backlog;
        QVERIFY2(store.outcomeBacklog("A", 100, &backlog, &error), qPrintable(error));
        QCOMPARE(backlog.size(), 1);
        QCOMPARE(backlog.first().value("id").toInteger(), 1);
        QList<QJsonObject> noneOfB;
        QVERIFY2(store.outcomeBacklog("B", 100, &noneOfB, &error), qPrintable(error));
        QVERIFY(noneOfB.isEmpty());

        // Done once: the first screen's name stays.
        QVERIFY2(store.append({event(3, "B", {{"event", "MissedDone"}, {"callId", sharedId}, {"by", "kim"}}),
                               event(4, "B", {{"event", "MissedDone"}, {"callId", sharedId}, {"by", "lee"}})},
                              &error),
                 qPrintable(error));
        CallStanding standing;
        QVERIFY2(store.callStanding(sharedId, &standing, &error), qPrintable(error));
        QCOMPARE(standing.doneBy, QStringLiteral("kim"));
        qint64 open = -1;
        QVERIFY(store.countOpenMissed({}, &open, &error));
        QCOMPARE(open, 0);
        // Counted per hour as they came and were decided: 10:00 UTC is 19 in Seoul.
        StatsQuery query;
        query.offsetSeconds = 9 * 3600;
        QJsonObject stats;
        QVERIFY2(store.callStats(query, &stats, &error), qPrintable(error));
        QCOMPARE(stats["buckets"].toArray().size(), 1);
        QCOMPARE(stats["buckets"][0].toObject(), (QJsonObject{{"key", 19}, {"calls", 2}, {"answered", 0}, {"missed", 1}}));
        QCOMPARE(stats["topCallers"].toArray().size(), 2);
        query.by = QStringLiteral("day");
        QVERIFY2(store.callStats(query, &stats, &error), qPrintable(error));
        QCOMPARE(stats["buckets"][0]["key"].toString(), QStringLiteral("2026-12-07"));
        // The top callers of a long range (callers and their months) as grouping every call.
        query.since = QStringLiteral("2026-11-15T00:00:00.000Z");
        QJsonObject grouped, viaMonths;
        QVERIFY2(store.callStats(query, &grouped, &error), qPrintable(error));
        query.exactUpTo = 0;
        QVERIFY2(store.callStats(query, &viaMonths, &error), qPrintable(error));
        QCOMPARE(grouped["topCallers"].toArray().size(), 2);
        QCOMPARE(viaMonths["topCallers"], grouped["topCallers"]);
    }

    void tokensAreSharedByEverySiteOfTheDatabase()
    {
        needServer();
        QString error;
        QVERIFY(m_server.psql(QStringLiteral("CREATE DATABASE logins"), &error));
        const QString url = m_server.url(QStringLiteral("logins"));
        PgTarget target;
        QVERIFY(parsePostgresUrl(url, &target, &error));
        PgStore store(target);
        QVERIFY2(store.open(&error), qPrintable(error));
        QCOMPARE(PgStore::schemaVersion(), SqliteStore::schemaVersion());
        LoginBook here(url), there(url);
        QVERIFY2(here.open(&error) && there.open(&error), qPrintable(error));
        QVERIFY2(here.addToken("kiosk", "view", secretHash("secret"), &error), qPrintable(error));
        QVERIFY(!there.addToken("kiosk", "admin", secretHash("other"), &error));
        QVERIFY(here.addSession({secretHash("session"), "kiosk", "view", "2026-12-07T10:00:00.000Z",
                                 "2026-12-07T10:00:00.000Z", true},
                                &error));
        QVERIFY(there.markUsed({secretHash("secret")}, "2026-12-07T11:00:00.000Z", &error));
        QList<LoginRow> rows;
        QVERIFY2(there.list(&rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.first().hash, secretHash("secret"));
        QCOMPARE(rows.first().lastUsed, QStringLiteral("2026-12-07T11:00:00.000Z"));
        QVERIFY(rows.last().session);
        int removed = 0;
        QVERIFY(there.revokeToken("kiosk", &removed, &error));
        QCOMPARE(removed, 2); // the token and the session made from it

        // A database out of reach is named as in the logs: without the password.
        LoginBook away(QStringLiteral("postgresql://tavro:s3cretpw@127.0.0.1:1/logins"));
        QVERIFY(!away.open(&error));
        QVERIFY2(error.startsWith("cannot connect to postgresql://tavro@127.0.0.1:1/logins: ")
                     && !error.contains("s3cretpw"),
                 qPrintable(error));
    }

    void siteSpoolsWhileTheServerIsDownAndForwardsEachEventOnce()
    {
        needServer();
        const PgTarget target = freshDatabase();
        QTemporaryDir dir;
        SharedLog site(target, dir.filePath("spool.db"), QStringLiteral("A"));
        QString error;
        QVERIFY2(site.store().open(&error), qPrintable(error));
        QVERIFY(site.connected());
        QList<EventRecord> published;
        connect(&site, &SharedLog::published, this, [&](const EventRecord &event) { published.append(event); });
        PgStore other(target);
        QVERIFY(other.open(&error));

        qint64 local = site.store().lastId();
        QCOMPARE(local, 0);
        QVERIFY(site.store().append({call(++local, "A", "0200000001", "a")}, &error));
        QVERIFY(other.append({call(1, "B", "0300000001", "b")}, &error));
        QVERIFY(waitFor([&] { return published.size() == 2; }));
        QVERIFY(!published.at(0).provisional && !published.at(1).provisional);
        QCOMPARE(published.at(1).site, QStringLiteral("B"));

        QVERIFY(m_server.stop(&error));
        other.close();
        for (int i = 0; i < 5; ++i)
            QVERIFY2(site.store().append({call(++local, "A", QStringLiteral("020000010%1").arg(i), "x")}, &error),
                     qPrintable(error));
        QVERIFY(!site.connected());
        QVERIFY(site.degraded());
        // The site's own events still go out live, marked as not yet numbered.
        QCOMPARE(published.size(), 7);
        for (int i = 2; i < 7; ++i) {
            QVERIFY(published.at(i).provisional);
            QVERIFY(!published.at(i).object.contains("id"));
            QCOMPARE(published.at(i).object.value("localId").toInteger(), i);
        }
        QJsonObject health;
        site.describe(health);
        QCOMPARE(health.value("status").toString(), QStringLiteral("degraded"));
        QCOMPARE(health.value("database").toString(), QStringLiteral("unreachable"));
        QCOMPARE(health.value("spooledEvents").toInteger(), 5);

        QSignalSpy forwarded(&site, &SharedLog::forwarded);
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QVERIFY(other.open(&error));
        // Another site writes while this one still forwards.
        QVERIFY(other.append({call(2, "B", "0300000002", "b")}, &error));
        QVERIFY(forwarded.wait(15000) || forwarded.size() == 1);
        QVERIFY(site.connected());
        QVERIFY(!site.degraded());
        QVERIFY(site.store().append({call(++local, "A", "0200000200", "y")}, &error));

        const QList<QJsonObject> stored = allEvents(other);
        QStringList keys;
        for (const QJsonObject &event : stored)
            keys << event.value("site").toString() + QString::number(event.value("localId").toInteger());
        QCOMPARE(keys.size(), 9);
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), 9);
        QStringList ownOrder = keys.filter(QRegularExpression("^A"));
        QCOMPARE(ownOrder, (QStringList{"A1", "A2", "A3", "A4", "A5", "A6", "A7"}));

        // Published: the spooled ones not again, B's second event and the new
        // one numbered, every numbered event once and in id order.
        QVERIFY(waitFor([&] { return published.size() == 9; }));
        QTest::qWait(200);
        QCOMPARE(published.size(), 9);
        qint64 lastId = 0;
        QStringList numberedKeys;
        for (const EventRecord &event : published) {
            if (event.provisional)
                continue;
            QVERIFY(event.id > lastId);
            lastId = event.id;
            numberedKeys << event.site + QString::number(event.object.value("localId").toInteger());
        }
        QCOMPARE(numberedKeys, (QStringList{"A1", "B1", "B2", "A7"}));
        QCOMPARE(site.lastId(), stored.last().value("id").toInteger());
    }

    void siteNameIsClaimedAndARefusedEventIsSetAside()
    {
        needServer();
        const PgTarget target = freshDatabase();
        QTemporaryDir dir;
        QString error;
        auto first = std::make_unique<SharedLog>(target, dir.filePath("1.db"), QStringLiteral("A"));
        QVERIFY2(first->store().open(&error), qPrintable(error));
        // Two services numbering as "A" would skip each other's events: the
        // second one says so (degraded) until the name is its own.
        auto twin = std::make_unique<SharedLog>(target, dir.filePath("2.db"), QStringLiteral("A"));
        QVERIFY2(twin->store().open(&error), qPrintable(error));
        QVERIFY(twin->connected());
        QVERIFY(twin->degraded());
        QJsonObject twinHealth;
        twin->describe(twinHealth);
        QCOMPARE(twinHealth.value("siteHeldElsewhere").toBool(), true);
        SharedLog other(target, dir.filePath("3.db"), QStringLiteral("B"));
        QVERIFY2(other.store().open(&error), qPrintable(error));
        QVERIFY(!other.degraded());
        first.reset();
        QVERIFY(waitFor([&] { return !twin->degraded(); }, 5000));
        twin.reset();
        SharedLog again(target, dir.filePath("2.db"), QStringLiteral("A"));
        QVERIFY2(again.store().open(&error), qPrintable(error));
        QVERIFY(!again.degraded());

        // The server works but refuses one event: it is set aside, the
        // events behind it are stored, in order, and nothing waits for ever.
        QVERIFY(m_server.psql("ALTER TABLE events ADD CONSTRAINT no_poison CHECK (body NOT LIKE '%poison%')",
                              &error, target.database));
        qint64 local = again.store().lastId();
        QVERIFY(again.store().append({call(++local, "A", "0200000001", "a")}, &error));
        QVERIFY(again.store().append({call(++local, "A", "0200000002", "poison")}, &error));
        QVERIFY(again.store().append({call(++local, "A", "0200000003", "c")}, &error));
        QSignalSpy forwarded(&again, &SharedLog::forwarded);
        QVERIFY(forwarded.wait(5000));
        QVERIFY(again.connected());
        QVERIFY(!again.degraded());
        QJsonObject health;
        again.describe(health);
        QCOMPARE(health.value("rejectedEvents").toInteger(), 1);
        PgStore reader(target);
        QVERIFY(reader.open(&error));
        QStringList stored;
        for (const QJsonObject &event : allEvents(reader))
            stored << event.value("cidInfo").toObject().value("lNumber").toString();
        QCOMPARE(stored, (QStringList{"0200000001", "0200000003"}));
        QString kept;
        QVERIFY(m_server.psql("SELECT 1", &kept)); // the server still answers
        QVERIFY(again.store().append({call(++local, "A", "0200000004", "d")}, &error));
        QCOMPARE(allEvents(reader).size(), 3); // and the direct path works again
    }

    void customerBookSearchesPutsDeletesAndFindsCallers()
    {
        needServer();
        PgStore store(freshDatabase());
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        QVERIFY(store.customers());
        // The driver's warnings go to the service's log, one per row read wrongly.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QPSQL")));
        book_checks::searchPutDeleteAndCallers(*store.customers(), store);

        // The lookup is kept prepared on its connection: a new one prepares it anew.
        store.close();
        QVERIFY2(store.open(&error), qPrintable(error));
        std::optional<Caller> caller;
        QVERIFY2(store.caller("01098765432", &caller, &error), qPrintable(error));
        QVERIFY(caller && caller->customer.name == u"김민수"_qs);
    }

    void migratesAPopulatedDatabaseOfVersionFour()
    {
        needServer();
        const PgTarget target = freshDatabase();
        QString error;
        {
            PgStore store(target);
            QVERIFY2(store.open(&error), qPrintable(error));
            QList<EventRecord> calls;
            for (int id = 1; id <= 300; ++id)
                calls << call(id, "A", id % 3 ? "0311234567" : "0212340000", "손님");
            QVERIFY2(store.append(calls, &error), qPrintable(error));
        }
        // Back to the schema as version 4 left it, the calls kept.
        QVERIFY(m_server.psql("DROP TABLE call_hours, callers, caller_months, customers, customer_grams;"
                              " DROP SEQUENCE customers_rev_seq;"
                              " DROP INDEX calls_number, calls_at_number;"
                              " ALTER TABLE calls DROP COLUMN outcome, DROP COLUMN done_at, DROP COLUMN done_by;"
                              " UPDATE tavro_schema SET version = 4",
                              nullptr, target.database));

        PgStore store(target);
        QVERIFY2(store.open(&error), qPrintable(error));
        CallPage page;
        QVERIFY(store.findCalls({"1234", {}, {}, {}, {}, 0, 1000}, &page, &error));
        QCOMPARE(page.calls.size(), 300);
        QList<PutOutcome> outcomes;
        QVERIFY2(store.putCustomers({{"0311234567", u"경기 손님"_qs, QString(), QString()}}, &outcomes, &error),
                 qPrintable(error));
        std::optional<Caller> caller;
        QVERIFY2(store.caller("0311234567", &caller, &error), qPrintable(error));
        QVERIFY(caller);
        QCOMPARE(caller->calls, 200);
        // The hourly counts start from the calls already there.
        QJsonObject stats;
        QVERIFY2(store.callStats({}, &stats, &error), qPrintable(error));
        QCOMPARE(stats["buckets"][0]["calls"].toInt(), 300);
    }

    void cleanupTestCase()
    {
        m_server.stop();
    }
};

QTEST_GUILESS_MAIN(TestPgParts)
#include "tst_pg_parts.moc"
