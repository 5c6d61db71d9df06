// Where the license servers are: a list as the user writes it, or found in
// the environment, the configuration files or DNS.
#pragma once

#include "Connection.h"

#include <string>
#include <vector>

namespace nivralic {

// "host:port, https://host:port, [::1]:port"; false with error set when an
// entry does not read.
bool parseServers(const std::string &text, std::vector<Server> &servers, std::string &error);
// $NIVRALIC_SERVERS, else "servers=" of the user's client.conf, else the
// machine's, else DNS SRV; false with error set when none is found or what
// is found does not read.
bool discoverServers(std::vector<Server> &servers, std::string &error);

} // namespace nivralic
