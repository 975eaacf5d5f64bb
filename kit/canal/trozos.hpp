// A big call body sent in pieces. WebKit hands a custom scheme's request
// body to the UI process whole, on its loop, and keeps a copy of its own
// until the request ends: one request of hundreds of megabytes stalls the
// loop and doubles the peak. So the page script sends a body over
// `UMBRAL_DE_TROZOS` as pieces of at most `TAMANO_DE_TROZO`, one after
// another, each its own request to the same command with the same content
// type and invoke key, and the header
//
//   Quillora-Trozo: <id> <index> <count> <total>
//
// id: 32 lowercase hex digits the page script draws at random for the call;
// index: from 0, in order; count: the pieces of the call; total: the body's
// length in bytes. A piece holds at least one byte and at most
// `TAMANO_DE_TROZO`. Each piece passes the key and the access check on its own
// (Canal::recibir); the pieces of one call are put, in order, into one
// buffer of the declared length, and the call goes on when its last piece
// is in. A piece that does not fit the call it names, or comes while the
// one before it is still being put in place, drops that call.
//
// Pieces are kept apart by window, web view, origin and id: two pages, or
// two frames (each draws its own id), never add to each other's call. The
// toolkit drops the unfinished calls of a window whose page navigates or
// that goes away; calls left waiting longer than `ESPERA_DE_TROZOS` for
// their next piece are dropped too.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/resultado.hpp"

namespace kit::canal {

inline constexpr std::string_view CABECERA_DE_TROZO = "Quillora-Trozo";
inline constexpr size_t UMBRAL_DE_TROZOS = 8u << 20;
inline constexpr size_t TAMANO_DE_TROZO = 1u << 20;
// No call's body, whole or in pieces, may be longer.
inline constexpr size_t LIMITE_DEL_CUERPO = 512u << 20;
inline constexpr std::chrono::seconds ESPERA_DE_TROZOS{30};
// Calls in pieces one web view may have unfinished at once.
inline constexpr size_t MAXIMO_DE_LLAMADAS_EN_TROZOS = 8;

struct Trozo {
  std::string id;
  size_t indice = 0, cuantos = 0, total = 0;
};
// The header's value; nothing when it is not of the form above (or count
// and total cannot make a call under the limit).
std::optional<Trozo> leer_trozo(std::string_view valor);

// Where a piece comes from and what it carries.
struct PiezaDeLlamada {
  std::string_view ventana, vista, origen;
  std::string_view comando, tipo_de_contenido;
  const Trozo& trozo;
};

class Trozos {
 public:
  struct Llamada;  // an unfinished call and its buffer

  // Where one piece's bytes go: the next part of its call's buffer. Writing
  // into fresh memory is slow (each first touch of a page), so a toolkit
  // fills it off its loop, and may read the piece straight from its
  // request into it. A call takes one piece at a time.
  struct Hueco {
    std::shared_ptr<Llamada> llamada;  // keeps the buffer while it is written
    char* destino = nullptr;
    size_t capacidad = 0;  // the most this piece may carry
    size_t queda = 0;      // the call's bytes still to come, from `destino` on
  };

  // Checks a piece's header against the call it names, before its bytes
  // are read. An error (the reason, in English) when it does not fit, and
  // then that call is dropped.
  Resultado<Hueco> reservar(const PiezaDeLlamada& pieza,
                            std::chrono::steady_clock::time_point ahora);

  // The piece's bytes are in place: `leidos` of them, or nothing when it
  // carried more than the hole's capacity (or could not be read). An error
  // when they do not make the piece, and then the call is dropped; with the
  // last piece, the whole body, and the call leaves the table.
  Resultado<std::optional<std::string>> cerrar(Hueco&& hueco, std::optional<size_t> leidos);

  // Drops the unfinished calls of one window's pages.
  void olvidar(std::string_view ventana);
  // Unfinished calls, all windows together.
  size_t pendientes() const;

 private:
  // ventana, vista, origen and id, each after its length: a key begins
  // with the prefix of a window (or of a window and view) only when it is
  // of that window (and view).
  static std::string clave_de(const PiezaDeLlamada& p);

  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Llamada>, std::less<>> pendientes_;
};

}  // namespace kit::canal
