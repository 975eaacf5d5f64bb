// The proxy of an effects call, as the desktop gives it.
//
// GLib's proxy resolver is asked for the call's URL: it follows the desktop's
// network settings (GNOME's through GSettings, others through libproxy and
// the usual environment variables), as the web views do. Its answer becomes
// curl's proxy text; with no proxy to use, curl is left to its own reading
// of the environment variables, so those keep working everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kit::http {

// The proxy for `url` in curl's form ("http://host:port", "socks5h://..."),
// or nullopt to connect directly (the resolver said "direct://", failed, or
// offered nothing curl can speak).
std::optional<std::string> intermediario_para(std::string_view url);

// One resolver answer ("http://h:p", "socks://h:p", "direct://"...) in curl's
// form: nullopt for "direct://" and for schemes curl cannot speak.
std::optional<std::string> intermediario_en_curl(std::string_view uri);

}  // namespace kit::http
