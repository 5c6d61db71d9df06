/*
 * Parses JSON after cutting out object members that a later member of the same object repeats, so
 * that the last one counts. A scanner walks the raw bytes and records the span of each overridden
 * member, withoutRepeatedKeys copies the text around those spans, and Qt's parser reads the
 * result. The scanner only tracks structure and stops at the first byte it does not expect;
 * judging whether the text is valid is left to the parser.
 */
#include "base/JsonParsing.h"

#include <QJsonArray>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace LicenseServer {

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each longer form puts the high bits in the lead byte and six bits in each byte after it: U+20AC
// becomes E2 82 AC.
void appendUtf8(std::string &out, unsigned codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Walks the text once with an explicit stack (no recursion, whatever the
// nesting) and records the byte spans of members that a later key repeats.
class RepeatedKeyScanner {
public:
    // Keeps a reference only, so the text must outlive the scanner.
    explicit RepeatedKeyScanner(const QByteArray &text) : m_text(text) {}

    // Returns the spans found so far when the text ends, the top-level value closes or something
    // unexpected comes. Spans are listed in the order the repeats were met, not by position.
    std::vector<std::pair<int, int>> scan()
    {
        Expect expect = Expect::Value;
        while (true) {
            skipSpace();
            if (m_pos >= m_text.size())
                return m_spans;
            const char c = m_text[m_pos];
            switch (expect) {
            case Expect::Value:
            case Expect::ValueOrEnd:
                if (c == ']' && expect == Expect::ValueOrEnd) {
                    ++m_pos;
                    if (!closeContainer(expect))
                        return m_spans;
                } else if (c == '{' || c == '[') {
                    ++m_pos;
                    m_stack.push_back(Frame{c == '{', {}, {}});
                    expect = c == '{' ? Expect::KeyOrEnd : Expect::ValueOrEnd;
                } else if (!skipScalar() || m_stack.empty()) {
                    // A scalar with no container around it is the whole document and cannot hold
                    // keys, so the scan ends there.
                    return m_spans;
                } else {
                    expect = Expect::CommaOrEnd;
                }
                break;
            case Expect::Key:
            case Expect::KeyOrEnd:
                if (c == '}' && expect == Expect::KeyOrEnd) {
                    ++m_pos;
                    if (!closeContainer(expect))
                        return m_spans;
                } else if (c != '"' || !readKey()) {
                    return m_spans;
                } else {
                    expect = Expect::Colon;
                }
                break;
            case Expect::Colon:
                if (c != ':')
                    return m_spans;
                ++m_pos;
                expect = Expect::Value;
                break;
            case Expect::CommaOrEnd:
                if (c == ',') {
                    ++m_pos;
                    // After a comma the plain states are used, which do not take a closing
                    // bracket: "[1,]" stops the scan.
                    expect = m_stack.back().object ? Expect::Key : Expect::Value;
                } else if (c == (m_stack.back().object ? '}' : ']')) {
                    ++m_pos;
                    if (!closeContainer(expect))
                        return m_spans;
                } else {
                    return m_spans;
                }
                break;
            }
        }
    }

private:
    // The OrEnd states hold only right after an opening bracket, where an empty container may
    // close.
    enum class Expect { Value, ValueOrEnd, Key, KeyOrEnd, Colon, CommaOrEnd };

    // One open container. memberStarts holds the offset of each key's opening quote, memberOfKey
    // the index of the latest member with that decoded key; both stay empty for arrays.
    struct Frame {
        bool object;
        std::vector<int> memberStarts;
        std::unordered_map<std::string, int> memberOfKey;
    };

    // False when the top-level value has ended.
    bool closeContainer(Expect &expect)
    {
        m_stack.pop_back();
        expect = Expect::CommaOrEnd;
        return !m_stack.empty();
    }

    void skipSpace()
    {
        while (m_pos < m_text.size() && isJsonSpace(m_text[m_pos]))
            ++m_pos;
    }

    bool readKey()
    {
        const int start = m_pos;
        std::string key;
        if (!readString(&key))
            return false;
        Frame &frame = m_stack.back();
        const int member = static_cast<int>(frame.memberStarts.size());
        // Pushed before the lookup, so that an earlier member with the same key always has a next
        // start to end its span at.
        frame.memberStarts.push_back(start);
        const auto earlier = frame.memberOfKey.find(key);
        // In {"a":1,"b":2,"a":3} the members start at 1, 7 and 13. The second "a" records the span
        // 1 to 7, comma included, which leaves {"b":2,"a":3}.
        if (earlier != frame.memberOfKey.end()) {
            // The earlier member runs up to where the one after it begins.
            m_spans.emplace_back(frame.memberStarts[earlier->second], frame.memberStarts[earlier->second + 1]);
            // Pointing at the newest member makes a third repeat cut the second, so only the last
            // one stays.
            earlier->second = member;
        } else {
            frame.memberOfKey.emplace(std::move(key), member);
        }
        return true;
    }

    // Numbers and literals are skipped up to the next delimiter; the parser
    // judges their form.
    bool skipScalar()
    {
        if (m_text[m_pos] == '"')
            return readString(nullptr);
        const int start = m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (isJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '"' || c == '{' || c == '[')
                break;
            ++m_pos;
        }
        // False when a delimiter stands where a value should, as in {"a":,}; without this the scan
        // would accept a missing value.
        return m_pos > start;
    }

    // Reads a string at m_pos; when out is given, its decoded value as UTF-8,
    // so that keys spelled with and without escapes compare equal.
    bool readString(std::string *out)
    {
        ++m_pos; // opening quote
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"')
                return true;
            if (c != '\\') {
                if (out)
                    *out += c;
                continue;
            }
            if (m_pos >= m_text.size())
                return false;
            const char escaped = m_text[m_pos++];
            if (escaped == 'u') {
                unsigned unit = 0;
                if (!readHex4(unit))
                    return false;
                // Two escapes can form one character: D83D and DE00 give 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. If the second is no low surrogate, the position goes back and
                // it is read as an escape of its own.
                if (unit >= 0xD800 && unit < 0xDC00 && m_pos + 1 < m_text.size() && m_text[m_pos] == '\\'
                    && m_text[m_pos + 1] == 'u') {
                    const int before = m_pos;
                    m_pos += 2;
                    unsigned low = 0;
                    if (readHex4(low) && low >= 0xDC00 && low < 0xE000)
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    else
                        m_pos = before;
                }
                if (out)
                    appendUtf8(*out, unit);
                continue;
            }
            static const std::string simple = "\"\\/bfnrt";
            const auto found = simple.find(escaped);
            if (found == std::string::npos)
                return false;
            // Both strings must keep the same order: 'n' is at index 5 in simple, and index 5 here
            // is the newline.
            if (out)
                *out += "\"\\/\b\f\n\r\t"[found];
        }
        return false;
    }

    bool readHex4(unsigned &unit)
    {
        if (m_pos + 4 > m_text.size())
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_text[m_pos++]);
            if (digit < 0)
                return false;
            unit = unit * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }

    const QByteArray &m_text;
    int m_pos = 0;
    std::vector<Frame> m_stack;
    std::vector<std::pair<int, int>> m_spans;
};

} // namespace

QByteArray withoutRepeatedKeys(const QByteArray &text)
{
    std::vector<std::pair<int, int>> spans = RepeatedKeyScanner(text).scan();
    if (spans.empty())
        return text;
    // A member cut out may hold cuts of its own; those go with it.
    std::sort(spans.begin(), spans.end());
    QByteArray result;
    result.reserve(text.size());
    int copied = 0;
    for (const auto &span : spans) {
        // This span starts inside a member already cut out; copying up to it would give a negative
        // length.
        if (span.first < copied)
            continue;
        result.append(text.constData() + copied, span.first - copied);
        copied = span.second;
    }
    result.append(text.constData() + copied, text.size() - copied);
    return result;
}

QJsonDocument parseJsonDocument(const QByteArray &text, QJsonParseError *error)
{
    // The parser sees the text after the cuts, so the offset in error counts in that text.
    return QJsonDocument::fromJson(withoutRepeatedKeys(text), error);
}

QString jsonText(const QJsonValue &value)
{
    // A document holds an array or an object only: the value is framed in one.
    const QByteArray framed = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Drops the brackets of the frame: "[5]" becomes "5".
    return QString::fromUtf8(framed.mid(1, framed.size() - 2));
}

} // namespace LicenseServer
