// A small stand-in for std::format (not in this compiler's library): each
// "{}" in the pattern takes the next argument, written in its plain form.
// Strings as they are, integers in decimal, bool as true/false, doubles in
// the shortest form that reads back (std::to_chars).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace kit {

namespace detalle {
inline void anadir(std::string& s, std::string_view v) { s.append(v); }
inline void anadir(std::string& s, const char* v) { s.append(v); }
inline void anadir(std::string& s, const std::string& v) { s.append(v); }
inline void anadir(std::string& s, char c) { s.push_back(c); }
inline void anadir(std::string& s, bool b) { s.append(b ? "true" : "false"); }
template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> &&
         !std::same_as<T, char>) void anadir(std::string& s, T v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v);
  s.append(b, r.ptr);
}
inline void formatear_en(std::string& s, std::string_view patron) { s.append(patron); }
template <class A, class... R>
void formatear_en(std::string& s, std::string_view patron, const A& a, const R&... resto) {
  auto i = patron.find("{}");
  if (i == std::string_view::npos) {
    s.append(patron);
    return;
  }
  s.append(patron.substr(0, i));
  anadir(s, a);
  formatear_en(s, patron.substr(i + 2), resto...);
}
}  // namespace detalle

// ASCII letters lower-cased, every other byte as it is: for names whose
// comparison is ASCII-only (schemes, host names, keywords).
inline std::string minusculas_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

template <class... A>
std::string formatear(std::string_view patron, const A&... args) {
  std::string s;
  s.reserve(patron.size() + 16 * sizeof...(A));
  detalle::formatear_en(s, patron, args...);
  return s;
}

}  // namespace kit
