// The names that identify the user and the machine, for texts that must not carry them.
//
// The user: USERNAME when set and not empty, else USER, else LOGNAME, else the password entry of
// the real user id; "" when none gives one. The machine: COMPUTERNAME when set and not empty,
// else the host name; "" when unknown. Read at every call.
#pragma once

#include <string>

namespace talvero::platform {

std::string user_name();
std::string computer_name();

}  // namespace talvero::platform
