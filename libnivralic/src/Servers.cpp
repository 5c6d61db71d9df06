/*
 * Turns the user's idea of where the license servers are into an ordered list of host, port and
 * TLS flag. parseServers() splits a comma-separated text and hands each entry to parseEntry(),
 * which checks the scheme, the host and, through parsePort(), the port. discoverServers() asks its
 * sources in a fixed order and stops at the first one that says anything, so a malformed value
 * there is an error and not a reason to look further. DNS comes last and fills the list from SRV
 * records, without going through the parser.
 */
#include "Servers.h"

#include "Platform.h"
#include "Text.h"

#include <algorithm>
#include <sstream>

namespace nivralic {

namespace {

bool parsePort(const std::string &text, int &port)
{
    // Five digits at most keep std::stoi from overflowing: the largest text let through is 99999,
    // which the range check below then refuses.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

bool parseEntry(std::string entry, Server &server, std::string &error)
{
    // Errors quote the entry as the user wrote it, since the steps below cut the scheme and slash
    // off entry itself.
    const std::string written = entry;
    server = Server();
    if (entry.compare(0, 8, "https://") == 0) {
        server.tls = true;
        entry.erase(0, 8);
    } else if (entry.compare(0, 7, "http://") == 0) {
        entry.erase(0, 7);
    } else if (entry.find("://") != std::string::npos) {
        error = "\"" + written + "\": only http:// and https:// servers are known";
        return false;
    }
    // One trailing slash is forgiven, as in a pasted URL. A longer path stays and fails later,
    // because "80/x" is not all digits.
    if (!entry.empty() && entry.back() == '/')
        entry.pop_back();
    size_t colon;
    if (!entry.empty() && entry.front() == '[') {
        const size_t close = entry.find(']');
        // The bracket must close and a colon must follow at once. For "[::1]:5000" close is 4, the
        // host is the 3 characters from 1, "::1", and colon becomes 5.
        if (close == std::string::npos || close + 1 >= entry.size() || entry[close + 1] != ':') {
            error = "\"" + written + "\": an IPv6 address is written [address]:port";
            return false;
        }
        server.host = entry.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = entry.rfind(':');
        // First and last colon must be the same one. "::1:5000" has them at 0 and 3, so an IPv6
        // address without brackets is refused instead of being split at a guess.
        if (colon == std::string::npos || entry.find(':') != colon) {
            error = "\"" + written + "\": a server is written host:port";
            return false;
        }
        server.host = entry.substr(0, colon);
    }
    if (server.host.empty() || !parsePort(entry.substr(colon + 1), server.port)) {
        error = "\"" + written + "\": a server is written host:port, the port from 1 to 65535";
        return false;
    }
    return true;
}

// The value of "servers=" in a client.conf; empty when it has none.
std::string serversOfFile(const std::string &path)
{
    std::string text;
    // A file that does not read counts as one without servers, so discovery moves on to the next
    // source.
    if (!readTextFile(path, text, 64 * 1024))
        return std::string();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const size_t equals = line.find('=');
        // The first "servers" line decides, even when its value is empty; the caller then takes
        // the file as having none.
        if (equals != std::string::npos && trimmed(line.substr(0, equals)) == "servers")
            return trimmed(line.substr(equals + 1));
    }
    return std::string();
}

// Appends to servers, so the caller clears the list and picks the order of its calls. Priority 10
// weight 5, priority 10 weight 60 and priority 20 weight 100 come out with weights 60, 5, 100.
void addSrvServers(const std::string &name, bool tls, std::vector<Server> &servers)
{
    std::vector<SrvRecord> records = lookupSrv(name);
    // Lower priority first; among equals, the heavier first.
    std::stable_sort(records.begin(), records.end(), [](const SrvRecord &a, const SrvRecord &b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    for (const SrvRecord &record : records) {
        std::string host = record.target;
        if (!host.empty() && host.back() == '.')
            host.pop_back();
        // "." is the record's way of saying the service is not offered.
        if (!host.empty() && record.port > 0)
            servers.push_back({host, record.port, tls});
    }
}

} // namespace

// When an entry fails, servers still holds the ones before it: "a:1,b" returns false with a:1 in
// the list. Use the list only after true.
bool parseServers(const std::string &text, std::vector<Server> &servers, std::string &error)
{
    servers.clear();
    std::istringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        entry = trimmed(entry);
        // Empty entries are skipped, so a doubled or trailing comma does no harm; a text of commas
        // alone ends in the error below.
        if (entry.empty())
            continue;
        Server server;
        if (!parseEntry(entry, server, error))
            return false;
        servers.push_back(server);
    }
    if (servers.empty()) {
        error = "the list of servers is empty";
        return false;
    }
    return true;
}

bool discoverServers(std::vector<Server> &servers, std::string &error)
{
    const std::string fromEnvironment = environment("NIVRALIC_SERVERS");
    if (!trimmed(fromEnvironment).empty()) {
        if (parseServers(fromEnvironment, servers, error))
            return true;
        error = "NIVRALIC_SERVERS: " + error;
        return false;
    }
    const std::string userDirectory = userConfigDirectory();
    // The user's file goes before the machine's. Without a user directory the path is empty and is
    // skipped, rather than becoming "/nivralic/client.conf" at the root.
    for (const std::string &path : {userDirectory.empty() ? std::string() : userDirectory + "/nivralic/client.conf",
                                    systemConfigDirectory() + "/nivralic/client.conf"}) {
        const std::string listed = path.empty() ? std::string() : serversOfFile(path);
        if (listed.empty())
            continue;
        if (parseServers(listed, servers, error))
            return true;
        error = path + ": " + error;
        return false;
    }
    servers.clear();
    // TLS servers go in first, so they stand ahead of the plain ones whatever priority the records
    // carry.
    addSrvServers("_nivralics._tcp", true, servers);
    addSrvServers("_nivralic._tcp", false, servers);
    if (servers.empty()) {
        error = "no license server: none given, none in NIVRALIC_SERVERS or client.conf, no _nivralic._tcp SRV record";
        return false;
    }
    return true;
}

} // namespace nivralic
