// Asio's TLS support, compiled once for the device; the relay itself speaks plain HTTP.
#include <boost/asio/ssl/impl/src.hpp>
