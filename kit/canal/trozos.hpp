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
// two frames (each draws its own id), never add to each other's call. What
// unfinished calls may hold is bounded for each page (web view and origin:
// a frame of another origin never takes the panel's share) and for the
// whole process, so a page that declares long bodies and stops costs no
// more than that. The toolkit drops the unfinished calls of a window whose
// page navigates or that goes away; a call whose next piece has not come
// `ESPERA_DE_TROZOS` after its last one is dropped by a timer the channel
// sets (vencer), whether or not any other piece comes.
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
// Calls in pieces one page (web view and origin) may have unfinished at once.
inline constexpr size_t MAXIMO_DE_LLAMADAS_EN_TROZOS = 8;
// The declared lengths of every unfinished call together, all pages.
inline constexpr size_t LIMITE_DE_LA_RESERVA = size_t(1) << 30;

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
  // are read; a first piece also against what its page and the process
  // hold already. An error (the reason, in English) when it does not fit,
  // and then the call it names is dropped.
  Resultado<Hueco> reservar(const PiezaDeLlamada& pieza);

  // The piece's bytes are in place: `leidos` of them, or nothing when it
  // carried more than the hole's capacity (or could not be read). An error
  // when they do not make the piece, and then the call is dropped; with the
  // last piece, the whole body, and the call leaves the table.
  Resultado<std::optional<std::string>> cerrar(Hueco&& hueco, std::optional<size_t> leidos);

  // Drops the call if it is still unfinished with `piezas` pieces in and
  // none being put in place: its page let it wait. The channel has the
  // loop call it `ESPERA_DE_TROZOS` after each piece it closes.
  void vencer(const std::weak_ptr<Llamada>& llamada, size_t piezas);

  // Drops the unfinished calls of one window's pages.
  void olvidar(std::string_view ventana);
  // Unfinished calls, and the bytes they reserve, all pages together.
  size_t pendientes() const;
  size_t reservados() const;

 private:
  // ventana, vista, origen and id, each after its length: a key begins
  // with the prefix of a window (or of a window, view and origin) only when
  // it is of that window (and page).
  static std::string clave_de(const PiezaDeLlamada& p);

  using Tabla = std::map<std::string, std::shared_ptr<Llamada>, std::less<>>;
  // Takes a call out of the table, with its reservation (m_ held).
  Tabla::iterator quitar(Tabla::iterator it);

  mutable std::mutex m_;
  Tabla pendientes_;
  size_t reservados_ = 0;
};

}  // namespace kit::canal
