/*
 * Parses the piece header and keeps the table of unfinished calls in pieces, with all table state
 * behind one mutex. For each piece the channel calls reservar, which checks the piece under the
 * lock and returns a Hueco pointing into the call's single buffer. The bytes are then written
 * outside the lock, and cerrar checks how many arrived; after the last piece it hands out the
 * whole body. vencer and olvidar drop calls from timers and window events. Every drop goes through
 * quitar, which releases the reservation and marks the call, so a hole still being filled fails
 * when it closes.
 */
#include "kit/canal/trozos.hpp"

#include <algorithm>
#include <charconv>

#include "kit/base/formato.hpp"
#include "kit/base/memoria.hpp"

namespace kit::canal {

namespace {

// A decimal with no sign and no leading zero ("0" itself is allowed). At most 12 digits, so the
// value always fits in size_t. from_chars must consume every character, so "12x" is refused.
bool numero(std::string_view t, size_t& n) {
  if (t.empty() || t.size() > 12 || (t.size() > 1 && t[0] == '0')) return false;
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && fin == t.data() + t.size();
}

// Appends the length, a colon and then the text, so "w1" becomes "2:w1". Because of the length,
// the prefix of window "w1" can never match a key of window "w1x", which starts "3:w1x".
void parte(std::string& clave, std::string_view s) {
  clave += std::to_string(s.size());
  clave += ':';
  clave += s;
}

}  // namespace

std::optional<Trozo> leer_trozo(std::string_view v) {
  std::string_view partes[4];
  for (size_t i = 0; i < 4; ++i) {
    size_t blanco = v.find(' ');
    // The first three parts must each be followed by a blank and the fourth by none. A trailing
    // blank is refused, and a doubled blank leaves an empty part, which the checks below refuse.
    if ((blanco == std::string_view::npos) != (i == 3)) return std::nullopt;
    partes[i] = v.substr(0, blanco);
    v = i == 3 ? std::string_view() : v.substr(blanco + 1);
  }
  Trozo t;
  if (partes[0].size() != 32) return std::nullopt;
  for (char c : partes[0])
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  t.id = partes[0];
  if (!numero(partes[1], t.indice) || !numero(partes[2], t.cuantos) || !numero(partes[3], t.total))
    return std::nullopt;
  // Every piece carries at least one byte.
  if (t.cuantos == 0 || t.indice >= t.cuantos || t.cuantos > t.total || t.total > LIMITE_DEL_CUERPO)
    return std::nullopt;
  return t;
}

std::string Trozos::clave_de(const PiezaDeLlamada& p) {
  std::string c;
  parte(c, p.ventana);
  parte(c, p.vista);
  parte(c, p.origen);
  parte(c, p.trozo.id);
  return c;
}

// siguiente is the index the next piece must carry, and recibidos is how many bytes are already in
// the buffer, so the next hole starts at cuerpo.data() + recibidos.
struct Trozos::Llamada {
  // Fixed at the first piece. Everything here is read and changed under
  // the table's lock; only the bytes of the buffer are written outside it,
  // each part by the one thread filling its piece.
  std::string clave, comando, tipo;
  size_t cuantos = 0, total = 0, siguiente = 0, recibidos = 0;
  // The buffer has the declared length from the start, its bytes unwritten
  // (no page is touched until a piece lands there).
  std::string cuerpo;
  bool llenando = false;  // a piece's hole is out and not yet closed
  bool olvidada = false;  // out of the table: a hole still out closes without a trace
};

// Returns the iterator after the erased entry, so olvidar can drop entries while it walks the
// table. A Hueco still out keeps the Llamada alive through its shared_ptr, and olvidada tells its
// cerrar that the call is gone.
Trozos::Tabla::iterator Trozos::quitar(Tabla::iterator it) {
  it->second->olvidada = true;
  reservados_ -= it->second->total;
  return pendientes_.erase(it);
}

Resultado<Trozos::Hueco> Trozos::reservar(const PiezaDeLlamada& p) {
  const Trozo& t = p.trozo;
  std::string clave = clave_de(p);
  std::lock_guard l(m_);
  auto it = pendientes_.find(clave);
  if (t.indice == 0) {
    if (it != pendientes_.end()) {
      // A second first piece under a key already in use drops both calls rather than restarting
      // one.
      quitar(it);
      return std::unexpected(std::string("invalid payload piece: the call was begun already"));
    }
    std::string prefijo;
    parte(prefijo, p.ventana);
    parte(prefijo, p.vista);
    parte(prefijo, p.origen);
    size_t de_la_pagina = 0;
    // The table is ordered, so every key of one page sits together, starting at lower_bound of the
    // page prefix.
    for (auto e = pendientes_.lower_bound(prefijo);
         e != pendientes_.end() && e->first.starts_with(prefijo); ++e)
      ++de_la_pagina;
    // A refused first piece creates nothing, so there is nothing to drop.
    if (de_la_pagina >= MAXIMO_DE_LLAMADAS_EN_TROZOS)
      return std::unexpected(
          std::string("invalid payload piece: too many calls in pieces at once"));
    // This is written as a subtraction because reservados_ never exceeds the limit, so adding
    // t.total to it can never overflow.
    if (t.total > LIMITE_DE_LA_RESERVA - reservados_)
      return std::unexpected(
          formatear("invalid payload piece: the calls in pieces at once would hold more than {} "
                    "bytes",
                    LIMITE_DE_LA_RESERVA));
    auto n = std::make_shared<Llamada>();
    n->clave = clave;
    n->comando = p.comando;
    n->tipo = p.tipo_de_contenido;
    n->cuantos = t.cuantos;
    n->total = t.total;
    // The one buffer the body ends in.
    reservar_sin_escribir(n->cuerpo, t.total);
    reservados_ += t.total;
    it = pendientes_.emplace(std::move(clave), std::move(n)).first;
  } else if (it == pendientes_.end()) {
    return std::unexpected(std::string("invalid payload piece: no such call"));
  }

  // A new call falls through to the same checks with siguiente 0 and index 0, so those checks pass
  // for it.
  Llamada& c = *it->second;
  const char* fallo = nullptr;
  if (c.comando != p.comando || c.tipo != p.tipo_de_contenido)
    fallo = "invalid payload piece: another command or content type";
  else if (c.cuantos != t.cuantos || c.total != t.total || c.siguiente != t.indice || c.llenando)
    fallo = "invalid payload piece: out of order";
  if (fallo) {
    quitar(it);
    return std::unexpected(std::string(fallo));
  }
  c.llenando = true;
  size_t queda = c.total - c.recibidos;
  // Suppose total is 2.5 MiB in 3 pieces. The holes offer 1 MiB, then 1 MiB, then 0.5 MiB, and the
  // last hole's capacity equals what remains.
  return Hueco{it->second, c.cuerpo.data() + c.recibidos, std::min(TAMANO_DE_TROZO, queda), queda};
}

Resultado<std::optional<std::string>> Trozos::cerrar(Hueco&& h, std::optional<size_t> leidos) {
  // Moving the pointer out of the hole leaves this local as the owner. That keeps c valid after
  // quitar erases the table's pointer, up to the move of the body below.
  auto llamada = std::move(h.llamada);
  Llamada& c = *llamada;
  std::lock_guard l(m_);
  if (c.olvidada) return std::unexpected(std::string("invalid payload piece: no such call"));
  c.llenando = false;
  bool ultima = c.siguiente + 1 == c.cuantos;
  size_t queda = c.total - c.recibidos;
  // Not dropped, so still in the table under its key.
  auto it = pendientes_.find(c.clave);
  // Only the last piece may fill what remains, and it must fill all of it. In the 2.5 MiB example,
  // the third piece must bring exactly 524288 bytes. A piece before the last that brings all that
  // remains drops the call, because too many pieces were declared.
  if (!leidos || *leidos == 0 || *leidos > h.capacidad || ultima != (*leidos == queda)) {
    quitar(it);
    return std::unexpected(
        std::string("invalid payload piece: the pieces do not make the declared length"));
  }
  c.recibidos += *leidos;
  c.siguiente++;
  if (!ultima) return std::optional<std::string>();
  quitar(it);
  return std::optional<std::string>(std::move(c.cuerpo));
}

// The weak pointer lets the timer outlive the call without keeping its buffer. If siguiente has
// moved past piezas, a later piece has closed and set its own timer. If llenando is set, the piece
// being written will set a new timer when it closes.
void Trozos::vencer(const std::weak_ptr<Llamada>& llamada, size_t piezas) {
  auto c = llamada.lock();
  if (!c) return;
  std::lock_guard l(m_);
  if (c->olvidada || c->llenando || c->siguiente != piezas) return;
  quitar(pendientes_.find(c->clave));
}

void Trozos::olvidar(std::string_view ventana) {
  std::string prefijo;
  parte(prefijo, ventana);
  std::lock_guard l(m_);
  auto e = pendientes_.lower_bound(prefijo);
  while (e != pendientes_.end() && e->first.starts_with(prefijo)) e = quitar(e);
}

size_t Trozos::pendientes() const {
  std::lock_guard l(m_);
  return pendientes_.size();
}

size_t Trozos::reservados() const {
  std::lock_guard l(m_);
  return reservados_;
}

}  // namespace kit::canal
