// Opening the web app with a fresh pair code, and opening the logs folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"

namespace pexora::shell {

// The member `token` of "auth.json" when it is a string; nullopt on any failure.
std::optional<std::string> read_token(const std::filesystem::path& auth_file);

// Asks the engine for a pair code with the bearer token and opens
// <web app>/app?companion=1&pair=<code>, or <web app>/app?companion=1 when no code comes.
// The error text "Could not open Pexora: ..." when the opener fails.
boost::asio::awaitable<std::optional<std::string>> open_pexora(App& app);

// Creates the logs directory if needed and shows it; "Could not open logs: ..." on failure.
boost::asio::awaitable<std::optional<std::string>> open_logs(App& app);

}  // namespace pexora::shell
