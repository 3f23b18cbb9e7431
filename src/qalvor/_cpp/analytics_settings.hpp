// Settings of the usage analytics, read from the environment at each use:
//
//   DO_NOT_TRACK=1             the common opt-out: nothing is sent
//   QALVOR_NO_ANALYTICS=1      the same, for this package only
//   QALVOR_ANALYTICS_TOKEN     the Mixpanel project token (default: the
//                              project's own, kDefaultToken)
//
// An opt-out variable counts when it is set to anything but "", "0", "false",
// "no" or "off" (any letter case).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace qalvor::analytics {

inline constexpr const char *kDefaultToken = "9c0b7e51a6f38d2e4b17c0a95e6f8d3b";
inline constexpr const char *kTokenVariable = "QALVOR_ANALYTICS_TOKEN";

inline bool flag_set(const char *name) {
    const char *raw = std::getenv(name);
    if (raw == nullptr) return false;
    std::string value(raw);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return !(value.empty() || value == "0" || value == "false" || value == "no" || value == "off");
}

inline bool opted_out() { return flag_set("DO_NOT_TRACK") || flag_set("QALVOR_NO_ANALYTICS"); }

inline std::string project_token() {
    const char *raw = std::getenv(kTokenVariable);
    return raw != nullptr && *raw != '\0' ? std::string(raw) : std::string(kDefaultToken);
}

}  // namespace qalvor::analytics
