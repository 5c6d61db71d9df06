#pragma once

#include "base/Networks.h"
#include "licenses/LicenseRecord.h"
#include "seats/SeatVocabulary.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace LicenseServer {

// Who a rule is about: one user, host, group of users, group of hosts or
// network; or, for MAX, each user or each host on its own; or, for LINGER
// and HARVEST, everyone.
struct PolicySubject {
    enum class Kind { User, Host, Group, HostGroup, Net, EachUser, EachHost, Everyone };
    Kind kind = Kind::User;
    QString name; // user, host or group name
    Network net;
};

// One rule of a policy file, with the line it came from.
struct PolicyRule {
    enum class Kind { Allow, Deny, Reserve, Max, Linger, Harvest, Borrow };
    Kind kind = Kind::Allow;
    int count = 0;          // RESERVE and MAX
    qint64 seconds = 0;     // LINGER, HARVEST and BORROW
    QRegularExpression licenses; // from a pattern with '*' and '?'
    bool byProduct = false;       // the pattern names products, not license ids
    PolicySubject subject;
    int line = 0;
    QString text; // the line as written, for the denial
};

// Who holds the seats of one license now, by the grant's serial.
struct HeldSeats {
    QString product;
    QHash<quint64, Holder> holders;
};
using SeatHoldings = QHash<QString, HeldSeats>; // by license id

// Granted, or why a rule refused the seat (NotAllowed, UserLimit, Reserved).
struct PolicyVerdict {
    AcquireOutcome outcome = AcquireOutcome::Granted;
    QString text; // for the client and the log: which rule, on which line
    bool allowed() const { return outcome == AcquireOutcome::Granted; }
};

// Which rules name each license, worked out once per license: a request
// then goes through the rules that concern it, not through every pattern.
// A copy starts empty.
class RuleIndex {
public:
    using Rules = std::shared_ptr<const std::vector<int>>; // indexes into the rules, in file order

    RuleIndex() = default;
    RuleIndex(const RuleIndex &) {}
    RuleIndex &operator=(const RuleIndex &);

    Rules find(const QString &key) const;
    void insert(const QString &key, const Rules &rules) const;

private:
    mutable std::mutex m_mutex;
    mutable QHash<QString, Rules> m_byLicense;
};

// A policy file: one rule per line, '#' starts a comment, keywords in any
// case; double quotes keep blanks in a name (product:"Acme CAD").
//   GROUP name user...              HOST_GROUP name host...
//   ALLOW license who               DENY license who
//   RESERVE n license who           MAX n license who
//   LINGER duration license [who]   HARVEST duration license [who]
//   BORROW duration license [who]
// license: *, product:PATTERN or license:PATTERN ('*' and '?' wildcards);
// who: USER name, HOST name, GROUP name, HOST_GROUP name or NET cidr, and
// for MAX also USER or HOST alone (each user, each host); LINGER, HARVEST
// and BORROW without who name everyone. A duration is 30s, 20m, 8h or 14d.
// Groups are defined above the rules that name them.
//
// The administrator's rules on who may use which seats. Rules apply in this
// order: a DENY that names the holder refuses; where ALLOW rules exist for a
// license, a holder none of them names is refused; a MAX that the holder's
// seats of every license the rule names (with the one asked for) would
// exceed refuses; and a seat is refused
// when taking it would leave fewer free seats than the RESERVE rules for
// others still keep back. No rule: every seat as before.
//
// LINGER, HARVEST and BORROW decide nothing at a grant; the first such rule
// that names the license and the holder says how long a seat the holder
// gives back stays theirs, after how long idle a seat may be taken back from
// them for someone who waits, and for how long they may borrow a seat.
class SeatPolicy {
public:
    // Reads a policy file's text; false with "line N: reason" of the first
    // bad line in errorText (and how many more there are), and every bad
    // line's in problems when given.
    static bool parse(const QByteArray &text, SeatPolicy &policy, QString &errorText, QStringList *problems = nullptr);
    // Reads the file; false with "FILE: line N: reason" or why it does not read.
    static bool load(const QString &path, SeatPolicy &policy, QString &errorText, QStringList *problems = nullptr);
    // The same for a file's text already read.
    static bool parseFile(const QString &path, const QByteArray &text, SeatPolicy &policy, QString &errorText,
                          QStringList *problems = nullptr);

    int ruleCount() const { return m_rules.size(); }
    bool isEmpty() const { return m_rules.isEmpty(); }

    // Whether holder may take one more seat of license while holdings are
    // who holds the seats of every license now: admits, then withinLimits.
    PolicyVerdict check(const LicenseRecord &license, const Holder &holder, const SeatHoldings &holdings) const;
    // The DENY and ALLOW rules: they do not depend on the seats held.
    PolicyVerdict admits(const LicenseRecord &license, const Holder &holder) const;
    // The MAX and RESERVE rules, against the seats held now.
    PolicyVerdict withinLimits(const LicenseRecord &license, const Holder &holder, const SeatHoldings &holdings) const;

    // Seconds a seat holder gives back stays reserved for them; 0: none.
    qint64 lingerSeconds(const LicenseRecord &license, const Holder &holder) const;
    // Seconds idle after which holder's seat may be taken back for someone
    // who waits for it; 0: never.
    qint64 harvestSeconds(const LicenseRecord &license, const Holder &holder) const;
    // The longest holder may borrow a seat of license for; 0: no borrowing.
    qint64 borrowSeconds(const LicenseRecord &license, const Holder &holder) const;

private:
    // Adds the rule or group of one line (number counts from 1); throws
    // the reason it cannot.
    void parseLine(const QString &line, int number);
    RuleIndex::Rules rulesFor(const QString &licenseId, const QString &product) const;
    bool applies(const PolicyRule &rule, const QString &licenseId, const QString &product) const;
    bool names(const PolicySubject &subject, const Holder &holder) const;
    // For MAX: whether other counts against the same allowance as holder.
    bool sharesAllowance(const PolicySubject &subject, const Holder &holder, const Holder &other) const;
    int heldUnder(int ruleIndex, const Holder &holder, const SeatHoldings &holdings) const;
    // The seconds of the first rule of kind that names license and holder; 0: none.
    qint64 firstSeconds(PolicyRule::Kind kind, const LicenseRecord &license, const Holder &holder) const;

    QList<PolicyRule> m_rules;
    QHash<QString, QStringList> m_groups;     // users
    QHash<QString, QStringList> m_hostGroups; // hosts
    RuleIndex m_index;
};

} // namespace LicenseServer
