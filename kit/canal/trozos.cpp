#include "kit/canal/trozos.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "kit/base/formato.hpp"

namespace kit::canal {

namespace {

bool numero(std::string_view t, size_t& n) {
  if (t.empty() || t.size() > 12 || (t.size() > 1 && t[0] == '0')) return false;
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && fin == t.data() + t.size();
}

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

struct Trozos::Llamada {
  // Fixed at the first piece; read on the loop only.
  std::string comando, tipo;
  size_t cuantos = 0, total = 0, siguiente = 0, recibidos = 0;
  std::chrono::steady_clock::time_point ultima;
  // The buffer has the declared length from the start, its bytes unwritten
  // (no page is touched until a piece lands there); copies write disjoint
  // parts of it.
  std::string cuerpo;
  std::mutex m;
  size_t copiando = 0;    // copies checked and not yet done
  bool completa = false;  // the last piece is checked
  bool olvidada = false;  // dropped: its copies end without a trace
  std::function<void(std::string)> al_completar;
};

Resultado<Trozos::Copia> Trozos::anadir(const PiezaDeLlamada& p, std::string& cuerpo,
                                        std::chrono::steady_clock::time_point ahora) {
  const Trozo& t = p.trozo;
  std::string clave = clave_de(p);
  std::lock_guard l(m_);
  auto soltar = [&](auto it) {
    {
      std::lock_guard ll(it->second->m);
      it->second->olvidada = true;
    }
    return pendientes_.erase(it);
  };
  // Calls whose page stopped sending long ago are gone.
  for (auto e = pendientes_.begin(); e != pendientes_.end();)
    e = ahora - e->second->ultima > ESPERA_DE_TROZOS ? soltar(e) : std::next(e);

  auto it = pendientes_.find(clave);
  if (t.indice == 0) {
    if (it != pendientes_.end()) {
      soltar(it);
      return std::unexpected(std::string("invalid payload piece: the call was begun already"));
    }
    std::string prefijo;
    parte(prefijo, p.ventana);
    parte(prefijo, p.vista);
    size_t de_la_vista = 0;
    for (auto e = pendientes_.lower_bound(prefijo);
         e != pendientes_.end() && e->first.starts_with(prefijo); ++e)
      ++de_la_vista;
    if (de_la_vista >= MAXIMO_DE_LLAMADAS_EN_TROZOS)
      return std::unexpected(
          std::string("invalid payload piece: too many calls in pieces at once"));
    auto n = std::make_shared<Llamada>();
    n->comando = p.comando;
    n->tipo = p.tipo_de_contenido;
    n->cuantos = t.cuantos;
    n->total = t.total;
    // The one buffer the body ends in. Its bytes are written by the copies
    // before anything reads them.
    // (This library hands the operation the capacity, not the length asked.)
    n->cuerpo.resize_and_overwrite(t.total, [total = t.total](char*, size_t) { return total; });
    it = pendientes_.emplace(std::move(clave), std::move(n)).first;
  } else if (it == pendientes_.end()) {
    return std::unexpected(std::string("invalid payload piece: no such call"));
  }

  Llamada& c = *it->second;
  const char* fallo = nullptr;
  size_t queda = c.total - c.recibidos;
  if (c.comando != p.comando || c.tipo != p.tipo_de_contenido)
    fallo = "invalid payload piece: another command or content type";
  else if (c.cuantos != t.cuantos || c.total != t.total || c.siguiente != t.indice)
    fallo = "invalid payload piece: out of order";
  else if (cuerpo.empty() || cuerpo.size() > TAMANO_DE_TROZO || cuerpo.size() > queda ||
           (t.indice + 1 == t.cuantos) != (cuerpo.size() == queda))
    fallo = "invalid payload piece: the pieces do not make the declared length";
  if (fallo) {
    soltar(it);
    return std::unexpected(std::string(fallo));
  }
  Copia copia{it->second, c.cuerpo.data() + c.recibidos, std::move(cuerpo),
              t.indice + 1 == t.cuantos};
  std::string().swap(cuerpo);
  c.recibidos += copia.bytes.size();
  c.siguiente++;
  c.ultima = ahora;
  {
    std::lock_guard ll(c.m);
    ++c.copiando;
    c.completa = copia.ultima;
  }
  if (copia.ultima) pendientes_.erase(it);
  return copia;
}

void Trozos::copiar(Copia&& copia, std::function<void(std::string)> al_completar) {
  Llamada& c = *copia.llamada;
  // Only this copy writes here, and nobody reads the buffer before every
  // copy is done.
  std::copy(copia.bytes.begin(), copia.bytes.end(), copia.destino);
  std::string().swap(copia.bytes);
  std::function<void(std::string)> terminar;
  std::string cuerpo;
  {
    std::lock_guard l(c.m);
    if (al_completar) c.al_completar = std::move(al_completar);
    if (--c.copiando == 0 && c.completa && !c.olvidada && c.al_completar) {
      terminar = std::move(c.al_completar);
      cuerpo = std::move(c.cuerpo);
    }
  }
  if (terminar) terminar(std::move(cuerpo));
}

void Trozos::olvidar(std::string_view ventana) {
  std::string prefijo;
  parte(prefijo, ventana);
  std::lock_guard l(m_);
  auto e = pendientes_.lower_bound(prefijo);
  while (e != pendientes_.end() && e->first.starts_with(prefijo)) {
    {
      std::lock_guard ll(e->second->m);
      e->second->olvidada = true;
    }
    e = pendientes_.erase(e);
  }
}

size_t Trozos::pendientes() const {
  std::lock_guard l(m_);
  return pendientes_.size();
}

}  // namespace kit::canal
