// The one result type of the toolkit and the program, and the helper that
// passes a failure on.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kit {

// A failure of the toolkit, carried as its own English description.
template <class T>
using Resultado = std::expected<T, std::string>;

// Passes a failure on unchanged: `if (!r) return pasar_error(r);`.
template <class T, class E>
std::unexpected<E> pasar_error(const std::expected<T, E>& r) {
  return std::unexpected(r.error());
}
template <class T, class E>
std::unexpected<E> pasar_error(std::expected<T, E>&& r) {
  return std::unexpected(std::move(r).error());
}

}  // namespace kit
