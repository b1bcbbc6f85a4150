/*
 * Keeps the device's id and secret in a small JSON file and makes random ones when there is none.
 * load_or_create_identity tries to read first and creates a file only where the path is free, so
 * an identity stays the same from run to run. new_instance_id stores nothing and gives a new value
 * on each call.
 */
#include "identity.hpp"

#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/json_writer.hpp"
#include "util/ulid.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::device_bridge {
namespace {

// Gives nothing both for a file that cannot be opened and for one with the wrong content; the
// caller tells these apart by checking whether the path exists.
std::optional<Identity> read_identity(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  boost::system::error_code error;
  const boost::json::value document = boost::json::parse(text.str(), error);
  const auto* object = document.if_object();
  if (error || object == nullptr || !object->contains("device_id") || !object->contains("secret") ||
      !object->at("device_id").is_string() || !object->at("secret").is_string()) {
    return std::nullopt;
  }
  return Identity{std::string(object->at("device_id").get_string()), std::string(object->at("secret").get_string())};
}

}  // namespace

std::optional<Identity> load_or_create_identity(const std::string& path, std::string& error) {
  if (auto existing = read_identity(path)) return existing;
  // A file that cannot be used is left as it is, because writing a new identity over it would
  // destroy whatever it holds.
  if (std::filesystem::exists(path)) {
    error = path + " exists but does not hold a device identity";
    return std::nullopt;
  }
  std::array<unsigned char, 32> secret_bytes{};
  random_bytes(secret_bytes);
  const Identity identity{"kvd-" + new_ulid(), base64url_encode(secret_bytes)};

  std::error_code directory_error;
  const auto directory = std::filesystem::path(path).parent_path();
  // A bare file name has no parent path, and then there is no directory to make. If making one
  // fails, the open below fails and reports it.
  if (!directory.empty()) {
    std::filesystem::create_directories(directory, directory_error);
    ::chmod(directory.c_str(), 0700);
  }
  // O_EXCL makes this fail if another process created the file after the check above, so its
  // identity is not overwritten. Mode 0600 applies from the moment the file exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string text =
      write_json(boost::json::object{{"device_id", identity.device_id}, {"secret", identity.secret}}) + "\n";
  // A write that stores only part of the text counts as a failure too.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    error = "cannot write " + path;
    return std::nullopt;
  }
  return identity;
}

std::string new_instance_id() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes);
  // Two hex digits a byte make an id of 32 characters.
  return lower_hex(bytes);
}

}  // namespace korvane::device_bridge
