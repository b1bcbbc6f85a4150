// Asio's TLS streams, compiled once for korvane-device's link and the relay's reads of client
// metadata documents.
#include <boost/asio/ssl/impl/src.hpp>
