// The shared event store of many sites in one PostgreSQL database, through
// Qt SQL's QPSQL driver. The database numbers the events of every site (one
// sequence, taken under a lock so that ids grow in commit order) and tells
// every connected site about each new one with NOTIFY.
#ifndef TAVROD_PG_STORE_H
#define TAVROD_PG_STORE_H

#include "sql_store.h"

#include <QJsonArray>
#include <QObject>

namespace tavrod {

// A libpq connection URI taken apart for QSqlDatabase:
// postgresql://USER[:PASSWORD]@HOST[:PORT]/DB?host=/socket/dir&sslmode=...
struct PgTarget
{
    QString host;
    int port = -1;
    QString user;
    QString password;
    QString database;
    QStringList options; // key=value pairs for libpq (connect_timeout, sslmode, ...)

    // For logs: the URI without the password.
    QString display() const;
};

bool isPostgresUrl(const QString &text);
bool parsePostgresUrl(const QString &text, PgTarget *target, QString *error);
// Registers db for the QPSQL driver and connects it to target, with libpq's
// options first and the target's own after them.
bool openConnection(SqlConnection &db, const PgTarget &target, const QStringList &options, QString *error);
// PostgreSQL text cannot hold U+0000; the JSON body keeps it escaped.
QString pgText(QString text);

class PgStore : public QObject, public SqlStore
{
    Q_OBJECT

public:
    // The channel every insert is announced on; the payload is the event's
    // JSON, or {"id":N,"truncated":true} when it is too long for NOTIFY.
    static const QString channel;

    explicit PgStore(PgTarget target, QObject *parent = nullptr);
    ~PgStore() override;

    // Connects, migrates and LISTENs.
    bool open(QString *error) override;
    void close() override;
    bool isOpen() const;

    // Stores events numbered by their site (EventRecord::id is the site's
    // local id). The database gives each its shared id; an event whose
    // site and local id are stored already is skipped, so a batch sent twice
    // is stored once.
    bool append(const QList<EventRecord> &events, QString *error) override;
    // The highest local id a site has stored, 0 when none.
    bool lastLocalId(const QString &site, qint64 *id, QString *error);
    bool findCalls(const CallQuery &query, CallPage *page, QString *error) override;

    // The customer book (pg_customers.cpp).
    bool findCustomers(const CustomerQuery &query, CustomerPage *page, QString *error) override;
    bool customer(const QString &number, std::optional<Customer> *customer, QString *error) override;
    // One round trip on every call, planned once (the shared lookup takes two queries).
    bool caller(const QString &lineNumber, std::optional<Caller> *caller, QString *error) override;
    bool putCustomers(const QList<Customer> &customers, QList<PutOutcome> *outcomes, QString *error) override;
    bool deleteCustomer(const QString &number, bool *found, QString *error) override;
    bool customersAfter(const QString &number, int limit, QList<Customer> *customers, QString *error) override;
    // Ids as the site numbered them (local_id), for the site's own tracker.
    bool outcomeBacklog(const QString &site, int limit, QList<QJsonObject> *events, QString *error) override;
    bool callStats(const StatsQuery &query, QJsonObject *stats, QString *error) override;
    // Holds the site's name for this connection: two services that number
    // events as the same site would take each other's keys, and the later
    // one's events would be skipped as stored already. False in *claimed
    // when another connection holds it.
    bool claimSite(const QString &site, bool *claimed, QString *error);
    // A round trip that fails when the connection is gone.
    bool ping(QString *error);

    static int schemaVersion();

Q_SIGNALS:
    void notified(const QByteArray &payload);

private:
    // How a substring search reaches its rows.
    enum class Plan { Planner, Walk, Index };
    bool choosePlan(const QString &q, const QStringList &filters, const QVariantList &filterValues, int limit,
                    Plan *plan, QString *error);
    bool runSearch(const QString &sql, const QVariantList &values, Plan plan, QList<QVariantList> *rows,
                   QString *error);
    bool chooseCustomerPlan(const QString &q, int limit, Plan *plan, QString *error);
    bool readCustomers(const QString &sql, const QVariantList &values, QList<Customer> *customers, QString *error);
    bool writeCustomers(const QList<Customer> &customers, QString *error);
    // A batch of events as the database takes it: rows, and the outcomes and
    // missed calls dealt with that change stored calls, all as JSON arrays.
    struct Batch
    {
        QJsonArray rows, outcomes, done;
    };
    bool takeIds(qsizetype count, QList<qint64> *ids, QString *error);
    bool batchOf(const QList<EventRecord> &events, const QList<qint64> &ids, Batch *batch, QString *error);
    bool storeBatch(const Batch &batch, qsizetype count, QString *error);
    // 0 in *id when the site's event is not stored (yet).
    bool sharedIdOf(const QString &site, qint64 localId, qint64 *id, QString *error);
    bool migrate(QString *error);
    bool listen(QString *error);
    bool exec(const QString &sql, const QString &step, QString *error);

    PgTarget m_target;
};

} // namespace tavrod

#endif
