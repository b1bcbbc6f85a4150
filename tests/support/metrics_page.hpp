#pragma once

#include <map>
#include <string>

namespace korvane::testing {

// The samples of an exposition page, by series (name and labels, as written).
std::map<std::string, double> samples_of(const std::string& page);

// The samples of the relay's /metrics on its admin listener.
std::map<std::string, double> scrape(unsigned short admin_port);

}  // namespace korvane::testing
