// Asio's TLS support, compiled once for the relay's outbound requests for client metadata documents.
#include <boost/asio/ssl/impl/src.hpp>
