// The small commands that reach the operating system for the user
// interface: npm install of the allowed agent packages, removal of a
// directory tree, and opening a web address in the user's browser. Any
// thread; `open_url` runs on the dispatching thread and does not wait for the
// opener.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::base {

// True for exactly the four agent packages that may be installed.
bool is_allowed_npm_package(const std::string& package);

// `npm install -g <package>`: npm's standard output followed by its standard
// error, as the result on success and as the error otherwise. Refuses any
// other package with "Package '…' is not in the allowed list" before npm
// starts; "Failed to run npm: …" when npm cannot be started.
boost::asio::awaitable<Result<std::string>> install_npm_package_impl(
    boost::asio::any_io_executor executor, std::string package);

// Deletes a directory and everything below it; a path that does not exist
// succeeds without doing anything. A symbolic link is removed itself, never
// followed. A relative path, or one whose last part is "." or "..", is
// refused before anything is removed. "Failed to remove directory …: …"
// otherwise.
boost::asio::awaitable<VoidResult> remove_dir_all_impl(std::string path);

// Starts `xdg-open <url>` for an http:// or https:// address and returns
// once it has started; the opener is reaped in the background. "Refusing to
// open non-http(s) URL: …" for any other address.
VoidResult open_url(const boost::asio::any_io_executor& executor, const std::string& url);

}  // namespace velkor::base
