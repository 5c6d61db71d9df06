/*
 * Keeps borrowed seats on disk and judges them without a server. A certificate is three parts
 * joined by dots: a fixed prefix, a JSON payload and a signature, the last two in Base64.
 * readCertificate checks its form and signature, and checkBorrowed adds what only this machine
 * knows: the keys it trusts, the holder and the latest time seen. BorrowStore holds that state in
 * one directory, as a file for each lease, a list of keys and a clock mark. returnToServer is the
 * one part that uses the network.
 */
#include "Borrowing.h"

#include "Ed25519.h"
#include "Messages.h"
#include "Platform.h"
#include "nivralic/nivralic.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nivralic {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char prefix[] = "nivralic-borrow-1";
// Put before the payload when the signature is checked, so a signature made over the bare payload
// does not pass as a certificate's.
constexpr char signedContext[] = "nivralic borrow certificate\n";
// A clock this far behind the latest time seen was set back.
constexpr int64_t clockSlackSeconds = 3600;
constexpr size_t fileLimit = 64 * 1024;

// Base64 in either alphabet, padded or not; false on anything else.
bool decodeBase64(const std::string &text, std::string &bytes)
{
    bytes.clear();
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+' || c == '-')
            digit = 62;
        else if (c == '/' || c == '_')
            digit = 63;
        else if (c == '=')
            break;
        else
            return false;
        // Older bits may shift out of value; only the lowest bits still count. "TQ==" gives 19 and
        // 16, so value is 1232 with 12 bits, and 1232 >> 4 is 77, "M"; the 4 bits left over are
        // dropped.
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return true;
}

std::string encodeBase64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    unsigned value = 0;
    int bits = 0;
    for (const char c : bytes) {
        value = (value << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += digits[(value >> bits) & 63];
        }
    }
    // Fills the last digit with zero bits: the single byte 77 gives "T" and leaves 2 bits, which
    // become 16, "Q", and the padding makes it "TQ==".
    if (bits > 0)
        text += digits[(value << (6 - bits)) & 63];
    while (text.size() % 4)
        text += '=';
    return text;
}

// "2026-12-30T10:00:00Z" in seconds since the epoch; -1 when it is not that.
int64_t utcSeconds(const std::string &text)
{
    int year, month, day, hour, minute, second;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &zone) != 7
        || zone != 'Z' || month < 1 || month > 12 || day < 1 || day > 31)
        return -1;
    // Days from the civil date (proleptic Gregorian), after H. Hinnant.
    year -= month <= 2;
    // Years now start in March, which puts the leap day last. An era is 400 years, and the -399
    // makes the division round down for negative years.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the year is 1969,
    // the era 4 and dayOfEra 135080, so 584388 + 135080 - 719468 is 0.
    const int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Turns a lease id into a file name without separators or dots: "a/b.1" becomes "a_b_1". keep()
// and forget() must both use it to meet the same file.
std::string fileSafe(const std::string &text)
{
    std::string safe;
    for (const char c : text)
        safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return safe;
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the old content in place. The inner block closes the stream before the rename. A folder
// that could not be created shows up as a failed write.
bool writeFile(const fs::path &path, const std::string &text, std::string &error)
{
    std::error_code code;
    fs::create_directories(path.parent_path(), code);
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            error = "cannot write " + temporary.string();
            return false;
        }
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, code);
    fs::rename(temporary, path, code);
    if (code) {
        error = "cannot write " + path.string() + ": " + code.message();
        return false;
    }
    return true;
}

// Does not report a failed read; the callers take empty text as nothing stored.
std::string readFile(const fs::path &path)
{
    std::string text;
    readTextFile(path.string(), text, fileLimit);
    return text;
}

bool startsWith(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

BorrowStore::BorrowStore()
{
    const std::string chosen = environment("NIVRALIC_STATE_DIR");
    m_directory = !chosen.empty() ? chosen : (fs::path(userStateDirectory()) / "nivralic").string();
}

// Checks no signature, yet makes the certificate's key one that checkBorrowed accepts, so the
// caller must have settled that first. When storing the key fails, the result is false although
// the certificate is already on disk.
bool BorrowStore::keep(const BorrowCertificate &certificate, std::string &error)
{
    const fs::path directory(m_directory);
    if (!writeFile(directory / "borrowed" / (fileSafe(certificate.lease) + ".cert"), certificate.text + "\n", error))
        return false;
    if (trusts(certificate.publicKey))
        return true;
    return writeFile(directory / "trusted-keys",
                     readFile(directory / "trusted-keys") + encodeBase64(certificate.publicKey) + "\n", error);
}

std::vector<std::string> BorrowStore::certificates() const
{
    std::vector<std::string> found;
    std::error_code code;
    for (fs::directory_iterator entry(fs::path(m_directory) / "borrowed", code), end; !code && entry != end;
         entry.increment(code)) {
        // Also passes over a ".cert.new" file that an interrupted writeFile left behind.
        if (entry->path().extension() == ".cert") {
            std::string text = readFile(entry->path());
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            found.push_back(text);
        }
    }
    return found;
}

void BorrowStore::forget(const std::string &lease)
{
    std::error_code code;
    fs::remove(fs::path(m_directory) / "borrowed" / (fileSafe(lease) + ".cert"), code);
}

// Compares encoded text, line by line. Encoding the raw key again gives the form keep() wrote,
// whichever Base64 alphabet the certificate used.
bool BorrowStore::trusts(const std::string &publicKey) const
{
    std::istringstream lines(readFile(fs::path(m_directory) / "trusted-keys"));
    const std::string wanted = encodeBase64(publicKey);
    for (std::string line; std::getline(lines, line);) {
        if (line == wanted)
            return true;
    }
    return false;
}

// The stored mark only moves forward. With a mark of 10000, a time of 6400 still passes and 6399
// is refused. No file counts as 0, and a mark that cannot be written does not fail the check.
int BorrowStore::checkClock(int64_t now, std::string &why)
{
    const fs::path file = fs::path(m_directory) / "clock";
    const std::string text = readFile(file);
    const int64_t latest = text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
    if (now < latest - clockSlackSeconds) {
        why = "the clock shows a time more than an hour before one this machine already saw";
        return NIVRALIC_CLOCK_SET_BACK;
    }
    std::string error;
    if (now > latest)
        writeFile(file, std::to_string(now) + "\n", error);
    return NIVRALIC_OK;
}

// why is filled in before the checks, so it means something only when the code is not NIVRALIC_OK.
int readCertificate(const std::string &text, BorrowCertificate &read, std::string &why)
{
    why = "this is not a borrow certificate, or it was changed after it was signed";
    const size_t first = text.find('.');
    const size_t second = first == std::string::npos ? first : text.find('.', first + 1);
    std::string payload;
    std::string signature;
    if (second == std::string::npos || text.compare(0, first, prefix) != 0
        || !decodeBase64(text.substr(first + 1, second - first - 1), payload)
        || !decodeBase64(text.substr(second + 1), signature))
        return NIVRALIC_BORROW_INVALID;
    const Json object = Json::parse(payload, nullptr, false);
    if (!object.is_object())
        return NIVRALIC_BORROW_INVALID;
    const auto member = [&object](const char *key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // The values are matched by position, so their order must follow the fields of
    // BorrowCertificate. A missing "end" gives -1 and is refused below.
    read = {text,           member("license"), member("product"), member("version"), member("licenseVersion"),
            member("user"), member("host"),    member("lease"),   utcSeconds(member("end")), std::string()};
    if (!decodeBase64(member("publicKey"), read.publicKey) || read.endSeconds < 0 || read.product.empty())
        return NIVRALIC_BORROW_INVALID;
    // The key comes from the payload itself, so Valid only shows that the text fits its own key.
    // Whether that key counts is for checkBorrowed to ask the store.
    switch (checkEd25519(read.publicKey, signedContext + payload, signature)) {
    case SignatureCheck::Valid:
        return NIVRALIC_OK;
    case SignatureCheck::Unavailable:
        why = "this build of the library cannot check signatures (it has no OpenSSL)";
        return NIVRALIC_BORROW_INVALID;
    case SignatureCheck::Invalid:
        break;
    }
    return NIVRALIC_BORROW_INVALID;
}

// The order matters: nothing in the certificate is compared before its signature and key pass, and
// the clock is checked before the end, since a clock set back would make an expired seat look
// current. Certificates refused earlier never move the clock mark.
int checkBorrowed(const std::string &text, const std::string &product, const std::string &version,
                  const std::string &user, const std::string &host, BorrowStore &store, BorrowCertificate &read,
                  std::string &why)
{
    const int code = readCertificate(text, read, why);
    if (code != NIVRALIC_OK)
        return code;
    if (!store.trusts(read.publicKey)) {
        why = "the certificate is signed by a key of no license server this machine borrowed from";
        return NIVRALIC_BORROW_UNTRUSTED;
    }
    // licenseVersion is a prefix: "12." covers "12.1" and "12.4".
    if (read.product != product || !startsWith(version, read.licenseVersion)) {
        why = "the certificate is for " + read.product + " " + read.licenseVersion + "*, not " + product + " " + version;
        return NIVRALIC_BORROW_WRONG_PRODUCT;
    }
    if (read.user != user || read.host != host) {
        why = "the seat was lent to " + read.user + " on " + read.host;
        return NIVRALIC_BORROW_OTHER_HOLDER;
    }
    using namespace std::chrono;
    const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    if (store.checkClock(now, why) != NIVRALIC_OK)
        return NIVRALIC_CLOCK_SET_BACK;
    if (now >= read.endSeconds) {
        why = "the borrowed seat's time ran out";
        return NIVRALIC_BORROW_EXPIRED;
    }
    return NIVRALIC_OK;
}

// One deadline covers connecting, sending and reading together, unlike askServer, which starts a
// new one for the answer. The answer is interpreted only after every step before it returned
// NIVRALIC_OK.
int returnToServer(const Server &server, const TlsSettings *tls, const std::string &certificate, int timeoutMs,
                   Socket cancel, std::string &message)
{
    const int64_t deadline = nowMs() + timeoutMs;
    int code = NIVRALIC_OK;
    std::unique_ptr<Connection> connection = Connection::open(server, tls, deadline, cancel, code, message);
    if (!connection)
        return code;
    code = connection->sendAll(returnRequest(certificate, server.host), deadline, cancel, message);
    Answer answer;
    if (code == NIVRALIC_OK)
        code = connection->readAnswer(answer, deadline, cancel, message);
    return code == NIVRALIC_OK ? readReturnAnswer(answer, message) : code;
}

} // namespace nivralic
