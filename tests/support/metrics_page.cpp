/*
 * Fetches a metrics page and turns its sample lines into a map from series to value.
 */
#include "support/metrics_page.hpp"

#include "support/http_client.hpp"

#include <sstream>

namespace korvane::testing {

std::map<std::string, double> samples_of(const std::string& page) {
  std::map<std::string, double> samples;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    // Split at the last space, since label values may hold spaces: `a{b="c d"} 5` gives the key
    // `a{b="c d"}` and 5.
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

std::map<std::string, double> scrape(unsigned short admin_port) {
  return samples_of(fetch(admin_port, boost::beast::http::verb::get, "/metrics").body());
}

}  // namespace korvane::testing
