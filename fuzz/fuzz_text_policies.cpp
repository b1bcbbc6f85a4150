// Bytes as the outside texts the relay judges: redirect addresses, host names, pairing codes,
// session ids, forwarding headers, configuration, and what it escapes for HTML and logs.
#include "config/extra_hosts.hpp"
#include "http/client_identity.hpp"
#include "live/relay_state.hpp"
#include "mcp/sessions.hpp"
#include "oauth/consent_page.hpp"
#include "oauth/redirect_policy.hpp"
#include "records/backend.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RelayState state = memory("");
  static const std::vector<HostPattern> patterns{{"apps.example", true}, {"exact.example", false}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  has_registrable_shape(text);
  redirect_host(text);
  client_family(text, patterns);
  is_hostname(text);
  host_for_log(text);
  normalize_pairing_code(text);
  session_valid(*state.session_key, text, "01CONNECTION0000000000000", "offline");
  parse_extra_hosts(text, true);
  displayed_host(text);
  html_escape(text);
  escape_for_log(text);
  percent_decode(text, true);
  utf8_prefix(text, 100);

  boost::beast::http::fields headers;
  headers.set("X-Forwarded-For", text);
  headers.set("CF-Connecting-IP", text.substr(0, text.size() / 2));
  address_key(client_address(headers));
  return 0;
}
