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
// (Canal::recibir); the pieces of one call are appended, in order, into one
// buffer of the declared length, and the call goes on when its last piece
// arrives. A piece that does not fit the call it names drops that call.
//
// Pieces are kept apart by window, web view, origin and id: two pages, or
// two frames (each draws its own id), never add to each other's call. The
// toolkit drops the unfinished calls of a window whose page navigates or
// that goes away; calls left waiting longer than `ESPERA_DE_TROZOS` for
// their next piece are dropped too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
  struct Llamada;  // an unfinished call: its buffer, shared with the copies under way

  // One piece's bytes, checked, to be put in place in its call's buffer.
  // Writing into fresh memory is slow (each first touch of a page), so a
  // toolkit makes the copy off its loop; pieces of one call may be copied
  // on any threads, each into its own part of the buffer.
  struct Copia {
    std::shared_ptr<Llamada> llamada;
    char* destino = nullptr;  // in the call's buffer, which `llamada` keeps
    std::string bytes;
    bool ultima = false;  // the call's last piece
  };

  // Checks one piece against the call it names (its bytes are moved out of
  // `cuerpo`). An error (the reason, in English) when it does not fit, and
  // then that call is dropped. The call leaves the table with its last piece.
  Resultado<Copia> anadir(const PiezaDeLlamada& pieza, std::string& cuerpo,
                          std::chrono::steady_clock::time_point ahora);

  // Puts the piece in place. The last piece's copy brings `al_completar`,
  // which gets the whole body once every copy of the call is done: on the
  // thread of whichever copy ends last. Nothing runs for a call dropped
  // meanwhile.
  static void copiar(Copia&& copia, std::function<void(std::string)> al_completar = {});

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
