/*
 * Parses the text of a seat policy into groups and rules, and decides by them whether a holder may
 * take a seat. The text goes line by line from parse to parseLine, which leaves the license and
 * the subject to a RuleReader; a bad line throws a ParseError, and one bad line is enough to
 * reject the whole text. Later, check asks admits about DENY and ALLOW and then withinLimits about
 * MAX and RESERVE, while the timed rules are looked up on their own. These lookups go through
 * rulesFor, which remembers the rules that match a license as positions in m_rules.
 */
#include "seats/SeatPolicy.h"

#include "base/Durations.h"
#include "base/FileContents.h"
#include "base/Logging.h"
#include "base/Spelling.h"

#include <QRegularExpression>

#include <algorithm>

namespace LicenseServer {

namespace {

// Thrown by the helpers below and caught in parse, which puts the line number in front of the
// reason. It must not leave a function that is called outside parse.
struct ParseError {
    QString reason;
};

// Zero, negative numbers, counts above 1000000 and words that are no number are refused alike. So
// is the empty string that parseLine passes when the count is left out.
int countOf(const QString &token)
{
    bool ok = false;
    const int count = token.toInt(&ok);
    if (!ok || count < 1 || count > 1000000)
        throw ParseError{QStringLiteral("'%1' is not a count from 1 up").arg(token)};
    return count;
}

// Serves only the suggestion for a misspelt keyword. What a keyword does is decided in parseLine,
// so a new one has to be added in both places.
const QStringList keywords{QStringLiteral("GROUP"), QStringLiteral("HOST_GROUP"), QStringLiteral("ALLOW"),
                           QStringLiteral("DENY"), QStringLiteral("RESERVE"), QStringLiteral("MAX"),
                           QStringLiteral("LINGER"), QStringLiteral("HARVEST"), QStringLiteral("BORROW")};
const QStringList subjectKinds{QStringLiteral("USER"), QStringLiteral("HOST"), QStringLiteral("GROUP"),
                               QStringLiteral("HOST_GROUP"), QStringLiteral("NET")};

// The rules that give a time, and to whom (everyone without a who).
const QHash<QString, PolicyRule::Kind> timedKinds{{QStringLiteral("LINGER"), PolicyRule::Kind::Linger},
                                                  {QStringLiteral("HARVEST"), PolicyRule::Kind::Harvest},
                                                  {QStringLiteral("BORROW"), PolicyRule::Kind::Borrow}};

// The longest time a rule may give.
constexpr qint64 maxRuleSeconds = 366 * 86400;

// The upper bound handed to parseDuration is 366 days, or 31622400 seconds. Its error text becomes
// the reason given for the line.
qint64 secondsOf(const QString &token)
{
    qint64 seconds = 0;
    QString errorText;
    if (!parseDuration(token, maxRuleSeconds, seconds, errorText))
        throw ParseError{errorText};
    return seconds;
}

// Both callers pass the word in upper case, as the candidates are written, so a difference in case
// alone does not count as a misspelling.
QString didYouMean(const QString &word, const QStringList &candidates)
{
    const QString closest = closestWord(word, candidates);
    return closest.isEmpty() ? QString() : QStringLiteral(" (did you mean %1?)").arg(closest);
}

// A user or host name as clients' names are kept: cut to a sane length. A
// longer name in a rule could never match anyone.
QString nameOf(const QString &word)
{
    if (word.size() > maxClientTextLength)
        throw ParseError{QStringLiteral("'%1' is longer than %2 characters: no user or host name can match it")
                             .arg(clipped(word, 32))
                             .arg(maxClientTextLength)};
    return word;
}

// The line up to its comment: a '#' within double quotes is part of a word.
QString withoutComment(const QString &line)
{
    // An unclosed quote keeps a later '#' in the line; wordsOf then finds the quote still open and
    // reports it.
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        if (line.at(i) == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && line.at(i) == QLatin1Char('#'))
            return line.left(i);
    }
    return line;
}

// The line's words up to a comment: blanks separate them, and double quotes
// keep blanks (and '#') in a word, as in product:"Acme CAD".
QStringList wordsOf(const QString &line)
{
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (const QChar c : withoutComment(line)) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            // Set by the quote itself, so that "" gives an empty word instead of none. Quotes are
            // dropped wherever they stand: product:"Acme CAD" becomes the one word product:Acme
            // CAD.
            inWord = true;
        } else if (!quoted && c.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        throw ParseError{QStringLiteral("a double quote is not closed")};
    if (inWord)
        words << word;
    return words;
}

// '*' stands for any text, '?' for one character; nothing else is special.
QRegularExpression wildcards(const QString &pattern)
{
    // Escaping comes first, so the wildcards are then found in their escaped form: a.b* turns into
    // a\.b\* and then into a\.b.*, where the dot stays a plain dot. The anchoring makes the
    // pattern cover the whole name: CAD does not match CAD2, but CAD* does. Case counts.
    QString expression = QRegularExpression::escape(pattern);
    expression.replace(QLatin1String("\\*"), QLatin1String(".*")).replace(QLatin1String("\\?"), QLatin1String("."));
    QRegularExpression compiled(QRegularExpression::anchoredPattern(expression));
    compiled.optimize();
    return compiled;
}

// The address as a network rule compares it. A request goes through every
// NET rule with one address: it is parsed once per thread and address, not
// once per rule.
const QHostAddress &plainAddress(const QString &text)
{
    thread_local QString lastText;
    thread_local QHostAddress lastAddress;
    // A null QString equals an empty one, so on a thread's first call an empty address would look
    // as if it had been parsed already; the isNull test forces that first parse. Storing "" for a
    // null text ends the special case, and the next equal text is answered from the memory.
    if (text != lastText || lastText.isNull()) {
        lastText = text.isNull() ? QStringLiteral("") : text;
        lastAddress = unmappedAddress(text);
    }
    return lastAddress;
}

// Reads one rule's words after its keyword (and count).
class RuleReader {
public:
    // The words and groups are kept as references, so they must outlive the reader. parseLine uses
    // it only while its own words exist.
    RuleReader(const QStringList &words, int next, const QHash<QString, QStringList> &groups,
               const QHash<QString, QStringList> &hostGroups)
        : m_words(words), m_next(next), m_groups(groups), m_hostGroups(hostGroups)
    {
    }

    void readLicense(PolicyRule &rule)
    {
        const QString word = take(QStringLiteral("a license (*, product:NAME or license:ID)"));
        if (word == QLatin1String("*")) {
            rule.licenses = wildcards(word);
            return;
        }
        // Only the first colon separates: license:a:b has the pattern a:b. Without a colon the
        // position is -1, and the test below refuses the word, as it does for an empty kind or
        // pattern.
        const int colon = word.indexOf(QLatin1Char(':'));
        const QString kind = word.left(colon).toLower();
        const QString pattern = word.mid(colon + 1);
        if (colon < 1 || pattern.isEmpty() || (kind != QLatin1String("product") && kind != QLatin1String("license")))
            throw ParseError{QStringLiteral("'%1' names no license: write *, product:NAME or license:ID").arg(word)};
        rule.byProduct = kind == QLatin1String("product");
        rule.licenses = wildcards(pattern);
    }

    // USER, HOST and NET alone mean each user or host on its own (MAX only);
    // no subject at all means everyone (LINGER and HARVEST only).
    void readSubject(PolicyRule &rule, bool eachAllowed, bool everyoneAllowed = false)
    {
        if (everyoneAllowed && m_next == m_words.size()) {
            rule.subject.kind = PolicySubject::Kind::Everyone;
            return;
        }
        const QString kind = take(QStringLiteral("USER, HOST, GROUP, HOST_GROUP or NET")).toUpper();
        PolicySubject &subject = rule.subject;
        // Worked out after the kind was taken, so it means that nothing follows the kind. MAX 2 *
        // USER gives each user an allowance of two, whereas ALLOW * USER fails because the name is
        // missing.
        const bool alone = m_next == m_words.size();
        if (alone && eachAllowed && (kind == QLatin1String("USER") || kind == QLatin1String("HOST"))) {
            subject.kind = kind == QLatin1String("USER") ? PolicySubject::Kind::EachUser : PolicySubject::Kind::EachHost;
            return;
        }
        if (kind == QLatin1String("USER") || kind == QLatin1String("HOST")) {
            subject.kind = kind == QLatin1String("USER") ? PolicySubject::Kind::User : PolicySubject::Kind::Host;
            subject.name = nameOf(take(QStringLiteral("a name after %1").arg(kind)));
        } else if (kind == QLatin1String("GROUP") || kind == QLatin1String("HOST_GROUP")) {
            const bool users = kind == QLatin1String("GROUP");
            subject.kind = users ? PolicySubject::Kind::Group : PolicySubject::Kind::HostGroup;
            subject.name = take(QStringLiteral("a group name after %1").arg(kind));
            // Groups are looked up while the file is read from the top, so a rule has to stand
            // below the first line of its group.
            if (!(users ? m_groups : m_hostGroups).contains(subject.name))
                throw ParseError{QStringLiteral("%1 '%2' is not defined above").arg(kind, subject.name)};
        } else if (kind == QLatin1String("NET")) {
            subject.kind = PolicySubject::Kind::Net;
            const QString text = take(QStringLiteral("a network after NET"));
            const Network network = QHostAddress::parseSubnet(text);
            // parseSubnet answers a null address for text it cannot read.
            if (network.first.isNull())
                throw ParseError{QStringLiteral("'%1' is not a network (CIDR, IPv4 or IPv6)").arg(text)};
            // IPv4 clients are compared as IPv4, also on an IPv6 listener.
            subject.net = unmappedNetwork(network);
        } else {
            throw ParseError{QStringLiteral("'%1' is not USER, HOST, GROUP, HOST_GROUP or NET%2")
                                 .arg(kind, didYouMean(kind, subjectKinds))};
        }
        // A leftover word is an error, so that a name with a blank but no quotes is not silently
        // cut to its first word.
        if (m_next != m_words.size())
            throw ParseError{QStringLiteral("'%1' is one word too many").arg(m_words.at(m_next))};
    }

    // The check for the end makes the index below valid; the expected text says in the error what
    // was missing.
    QString take(const QString &expected)
    {
        if (m_next >= m_words.size())
            throw ParseError{QStringLiteral("%1 is missing").arg(expected)};
        return m_words.at(m_next++);
    }

private:
    const QStringList &m_words;
    int m_next;
    const QHash<QString, QStringList> &m_groups;
    const QHash<QString, QStringList> &m_hostGroups;
};

} // namespace

namespace {

// A line as it is shown with the rule: without its comment, blanks made one.
QString ruleText(const QString &line)
{
    // For messages only: the rule itself is read from the line as written, since simplified() also
    // shrinks blanks within quotes.
    return withoutComment(line).simplified();
}

} // namespace

// Adds a group's members or one rule, and does nothing for a blank or comment line. The rule is
// appended as the last step, so a line that throws leaves no half-read rule behind.
void SeatPolicy::parseLine(const QString &line, int number)
{
    const QStringList words = wordsOf(line);
    if (words.isEmpty())
        return;
    const QString keyword = words.first().toUpper();
    if (keyword == QLatin1String("GROUP") || keyword == QLatin1String("HOST_GROUP")) {
        if (words.size() < 3)
            throw ParseError{QStringLiteral("%1 needs a name and at least one member").arg(keyword)};
        QHash<QString, QStringList> &groups = keyword == QLatin1String("GROUP") ? m_groups : m_hostGroups;
        // A second line for the same group adds to its members. Rules keep only the group's name
        // and names() looks it up at each check, so members added further down count for rules
        // above them too.
        for (const QString &member : words.mid(2))
            groups[words.at(1)] << nameOf(member);
        return;
    }
    PolicyRule rule;
    rule.line = number;
    rule.text = ruleText(line);
    int next = 1;
    if (keyword == QLatin1String("ALLOW") || keyword == QLatin1String("DENY")) {
        rule.kind = keyword == QLatin1String("ALLOW") ? PolicyRule::Kind::Allow : PolicyRule::Kind::Deny;
    } else if (keyword == QLatin1String("RESERVE") || keyword == QLatin1String("MAX")) {
        rule.kind = keyword == QLatin1String("MAX") ? PolicyRule::Kind::Max : PolicyRule::Kind::Reserve;
        // value() gives an empty string if the word is missing, where at() would be out of range;
        // countOf turns that into an error.
        rule.count = countOf(words.value(1));
        next = 2;
    } else if (timedKinds.contains(keyword)) {
        rule.kind = timedKinds.value(keyword);
        if (words.size() < 2)
            throw ParseError{QStringLiteral("%1 needs a duration, as in 30s, 20m, 8h or 14d").arg(keyword)};
        rule.seconds = secondsOf(words.at(1));
        next = 2;
    } else {
        throw ParseError{QStringLiteral("'%1' is not GROUP, HOST_GROUP, ALLOW, DENY, RESERVE, MAX, LINGER, HARVEST or BORROW%2")
                             .arg(words.first(), didYouMean(keyword, keywords))};
    }
    RuleReader reader(words, next, m_groups, m_hostGroups);
    reader.readLicense(rule);
    // Only MAX may give USER or HOST without a name, and only LINGER, HARVEST and BORROW may leave
    // the subject out.
    reader.readSubject(rule, rule.kind == PolicyRule::Kind::Max, timedKinds.contains(keyword));
    // Rules stay in file order. Their positions serve as their identity in the rule index, and
    // firstSeconds relies on the order.
    m_rules.append(rule);
}

// Goes on after a bad line so that problems can list them all, while errorText names the first and
// counts the rest: three bad lines end in "(and 2 more lines)". The caller's policy is replaced
// only if no line failed.
bool SeatPolicy::parse(const QByteArray &text, SeatPolicy &policy, QString &errorText, QStringList *problems)
{
    SeatPolicy parsed;
    QStringList found;
    // Windows line ends leave a '\r' on the line, which wordsOf treats as a blank.
    const QList<QByteArray> lines = text.split('\n');
    for (int index = 0; index < lines.size(); ++index) {
        const QString line = QString::fromUtf8(lines.at(index));
        try {
            // A byte that is no UTF-8 would read as U+FFFD and match nothing.
            if (line.toUtf8() != lines.at(index))
                throw ParseError{QStringLiteral("the line is not UTF-8 text")};
            parsed.parseLine(line, index + 1);
        } catch (const ParseError &error) {
            found << QStringLiteral("line %1: %2").arg(index + 1).arg(error.reason);
        }
    }
    if (problems)
        *problems = found;
    if (!found.isEmpty()) {
        errorText = found.first();
        if (found.size() > 1)
            errorText += QStringLiteral(" (and %1 more %2)").arg(found.size() - 1).arg(found.size() == 2 ? QLatin1String("line") : QLatin1String("lines"));
        return false;
    }
    policy = parsed;
    return true;
}

// If the file cannot be read, parsing is skipped and problems is left as it was.
bool SeatPolicy::load(const QString &path, SeatPolicy &policy, QString &errorText, QStringList *problems)
{
    QByteArray text;
    return readFileContents(path, text, errorText) && parseFile(path, text, policy, errorText, problems);
}

bool SeatPolicy::parseFile(const QString &path, const QByteArray &text, SeatPolicy &policy, QString &errorText,
                           QStringList *problems)
{
    if (parse(text, policy, errorText, problems))
        return true;
    errorText = QStringLiteral("%1: %2").arg(path, errorText);
    return false;
}

bool SeatPolicy::applies(const PolicyRule &rule, const QString &licenseId, const QString &product) const
{
    return rule.licenses.match(rule.byProduct ? product : licenseId).hasMatch();
}

// Tells whether a rule concerns the holder at all. User names are compared with case, members of a
// host group without. The kinds for each user, each host and everyone concern any holder; for the
// first two, sharesAllowance then separates one holder's seats from another's.
bool SeatPolicy::names(const PolicySubject &subject, const Holder &holder) const
{
    switch (subject.kind) {
    case PolicySubject::Kind::User:
        return holder.user == subject.name;
    case PolicySubject::Kind::Host:
        return sameHost(holder.host, subject.name);
    case PolicySubject::Kind::Group:
        return m_groups.value(subject.name).contains(holder.user);
    case PolicySubject::Kind::HostGroup:
        return m_hostGroups.value(subject.name).contains(holder.host, Qt::CaseInsensitive);
    case PolicySubject::Kind::Net:
        return plainAddress(holder.address).isInSubnet(subject.net);
    case PolicySubject::Kind::EachUser:
    case PolicySubject::Kind::EachHost:
    case PolicySubject::Kind::Everyone:
        return true;
    }
    return false;
}

// Says whether other's seat uses up the same allowance as holder's. With MAX 2 * USER, ann's seats
// count against ann alone; with MAX 2 * GROUP cad, the seats of all members count together, so two
// members with one seat each use it up.
bool SeatPolicy::sharesAllowance(const PolicySubject &subject, const Holder &holder, const Holder &other) const
{
    switch (subject.kind) {
    case PolicySubject::Kind::EachUser:
        return other.user == holder.user;
    case PolicySubject::Kind::EachHost:
        return sameHost(other.host, holder.host);
    default:
        return names(subject, other);
    }
}

// The seats that count against holder's allowance under a MAX rule: of every
// license the rule names.
int SeatPolicy::heldUnder(int ruleIndex, const Holder &holder, const SeatHoldings &holdings) const
{
    const PolicyRule &rule = m_rules.at(ruleIndex);
    int held = 0;
    for (auto it = holdings.cbegin(); it != holdings.cend(); ++it) {
        const RuleIndex::Rules rules = rulesFor(it.key(), it->product);
        // The search needs sorted positions, which rulesFor provides by adding them in rising
        // order.
        if (!std::binary_search(rules->cbegin(), rules->cend(), ruleIndex))
            continue;
        held += static_cast<int>(std::count_if(it->holders.cbegin(), it->holders.cend(), [&](const Holder &other) {
            return sharesAllowance(rule.subject, holder, other);
        }));
    }
    return held;
}

// Empties the target instead of copying: the stored positions belong to the rules of the policy
// being replaced and would point at the wrong rules, or past the end, in the new one.
RuleIndex &RuleIndex::operator=(const RuleIndex &)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_byLicense.clear();
    return *this;
}

// Returns a shared pointer, null if the license is not known yet. A caller that holds it keeps its
// list alive even if the entry is cleared or replaced.
RuleIndex::Rules RuleIndex::find(const QString &key) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_byLicense.value(key);
}

void RuleIndex::insert(const QString &key, const Rules &rules) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_byLicense.insert(key, rules);
}

RuleIndex::Rules SeatPolicy::rulesFor(const QString &licenseId, const QString &product) const
{
    // The separator keeps pairs such as "ab" with "c" and "a" with "bc" apart. The product is part
    // of the key because a rule may match by it.
    const QString key = licenseId + QLatin1Char('\n') + product;
    if (RuleIndex::Rules known = m_index.find(key))
        return known;
    // A license that no rule matches gets an empty list, not a null pointer, so that answer is
    // remembered too. Two threads may build the same list at once; the results are equal, so it
    // does not matter which one stays.
    auto rules = std::make_shared<std::vector<int>>();
    for (int i = 0; i < m_rules.size(); ++i) {
        if (applies(m_rules.at(i), licenseId, product))
            rules->push_back(i);
    }
    m_index.insert(key, rules);
    return rules;
}

// The limits are looked at only for a holder who is admitted, so a denial is reported ahead of a
// limit, whatever the order of the lines.
PolicyVerdict SeatPolicy::check(const LicenseRecord &license, const Holder &holder, const SeatHoldings &holdings) const
{
    const PolicyVerdict verdict = admits(license, holder);
    return verdict.allowed() ? withinLimits(license, holder, holdings) : verdict;
}

// A DENY that names the holder wins over any ALLOW, above or below it, because ALLOW is only noted
// until the loop ends. If no ALLOW rule matches the license, everyone not denied is admitted; once
// there is one, the holder must be named by at least one.
PolicyVerdict SeatPolicy::admits(const LicenseRecord &license, const Holder &holder) const
{
    const PolicyRule *firstAllow = nullptr;
    bool allowed = false;
    // Held for the loop: another thread may replace the index's entry meanwhile.
    const RuleIndex::Rules rules = rulesFor(license.id(), license.product());
    for (int index : *rules) {
        const PolicyRule &rule = m_rules.at(index);
        if (rule.kind == PolicyRule::Kind::Deny && names(rule.subject, holder))
            return {AcquireOutcome::NotAllowed, QStringLiteral("Denied by the policy, line %1: %2").arg(rule.line).arg(rule.text)};
        if (rule.kind == PolicyRule::Kind::Allow) {
            firstAllow = firstAllow ? firstAllow : &rule;
            allowed = allowed || names(rule.subject, holder);
        }
    }
    if (firstAllow && !allowed)
        return {AcquireOutcome::NotAllowed, QStringLiteral("Not allowed by the policy: no ALLOW rule for license '%1' names "
                                                           "you (first one on line %2: %3)")
                                                .arg(license.id())
                                                .arg(firstAllow->line)
                                                .arg(firstAllow->text)};
    return {};
}

// A MAX rule refuses as soon as its allowance is used up, while RESERVE rules add up. Say a
// license has 10 seats, 8 of them held, and RESERVE 3 for a group that holds 1: 2 are kept back,
// 10 - 8 - 2 leaves 0, and someone outside the group is refused. With 7 held, 1 is left and the
// seat is given.
PolicyVerdict SeatPolicy::withinLimits(const LicenseRecord &license, const Holder &holder, const SeatHoldings &holdings) const
{
    const QHash<quint64, Holder> holding = holdings.value(license.id()).holders;
    int keptForOthers = 0;
    const PolicyRule *firstReserve = nullptr;
    // Held for the loop: another thread may replace the index's entry meanwhile.
    const RuleIndex::Rules rules = rulesFor(license.id(), license.product());
    for (int index : *rules) {
        const PolicyRule &rule = m_rules.at(index);
        // The count is taken before the new seat is added, hence >=: with MAX 3, a holder with
        // three seats gets no fourth. names() comes first because heldUnder walks through the
        // holdings of every license.
        if (rule.kind == PolicyRule::Kind::Max && names(rule.subject, holder) && heldUnder(index, holder, holdings) >= rule.count)
            return {AcquireOutcome::UserLimit, QStringLiteral("Over a limit of the policy, line %1: %2").arg(rule.line).arg(rule.text)};
        if (rule.kind == PolicyRule::Kind::Reserve && !names(rule.subject, holder)) {
            const auto used = std::count_if(holding.cbegin(), holding.cend(),
                                            [&](const Holder &other) { return names(rule.subject, other); });
            // Never below zero: a group that holds more than its reserve must not reduce what
            // other rules keep back.
            const int unused = qMax(0, rule.count - static_cast<int>(used));
            keptForOthers += unused;
            // Remembers the first rule that still keeps seats back, for the message below. It is
            // set whenever keptForOthers is above zero, so the message can use it without a null
            // check.
            firstReserve = firstReserve || unused == 0 ? firstReserve : &rule;
        }
    }
    // A license without a count has no seat to keep back.
    if (license.count() > 0 && keptForOthers > 0 && license.count() - holding.size() - keptForOthers < 1)
        return {AcquireOutcome::Reserved, QStringLiteral("The free seats are reserved by the policy, line %1: %2")
                                              .arg(firstReserve->line)
                                              .arg(firstReserve->text)};
    return {};
}

// The first matching line decides, so an exception must stand above the general rule: after LINGER
// 5m * USER ann and LINGER 30s *, ann gets 300 seconds and the others 30. In the reverse order ann
// would get 30 too. Without a matching rule the answer is 0.
qint64 SeatPolicy::firstSeconds(PolicyRule::Kind kind, const LicenseRecord &license, const Holder &holder) const
{
    // Held for the loop: another thread may replace the index's entry meanwhile.
    const RuleIndex::Rules rules = rulesFor(license.id(), license.product());
    for (int index : *rules) {
        const PolicyRule &rule = m_rules.at(index);
        if (rule.kind == kind && names(rule.subject, holder))
            return rule.seconds;
    }
    return 0;
}

qint64 SeatPolicy::lingerSeconds(const LicenseRecord &license, const Holder &holder) const
{
    return firstSeconds(PolicyRule::Kind::Linger, license, holder);
}

qint64 SeatPolicy::harvestSeconds(const LicenseRecord &license, const Holder &holder) const
{
    return firstSeconds(PolicyRule::Kind::Harvest, license, holder);
}

qint64 SeatPolicy::borrowSeconds(const LicenseRecord &license, const Holder &holder) const
{
    return firstSeconds(PolicyRule::Kind::Borrow, license, holder);
}

} // namespace LicenseServer
