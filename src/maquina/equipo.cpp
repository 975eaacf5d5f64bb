#include "src/maquina/equipo.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>

#include "ajustes.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/proceso.hpp"
#include "src/maquina/texto.hpp"

namespace quillora::equipo {

namespace {

bool todo_cero(const Direccion& d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

std::string hexadecimal(std::span<const uint8_t> bytes, const char* cifras) {
  std::string r;
  r.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    r.push_back(cifras[b >> 4]);
    r.push_back(cifras[b & 0x0F]);
  }
  return r;
}

}  // namespace

std::string uuid_del_informe(std::string_view salida) {
  std::u32string texto = texto::a_escalares(salida);
  const std::u32string clave = U"IOPlatformUUID";
  std::u32string_view resto = texto;
  while (true) {
    size_t fin = resto.find(U'\n');
    std::u32string_view linea = resto.substr(0, fin);
    if (linea.find(clave) != std::u32string_view::npos) {
      size_t igual = linea.rfind(U'=');
      std::u32string_view valor = igual == std::u32string_view::npos ? linea : linea.substr(igual + 1);
      auto quitar = [](char32_t c) { return c == U'"' || texto::es_blanco(c); };
      while (!valor.empty() && quitar(valor.front())) valor.remove_prefix(1);
      while (!valor.empty() && quitar(valor.back())) valor.remove_suffix(1);
      return texto::a_utf8(valor);
    }
    if (fin == std::u32string_view::npos) return {};
    resto.remove_prefix(fin + 1);
  }
}

std::string uuid_de_la_plataforma(std::string_view ruta, std::chrono::milliseconds limite) {
  auto ioreg = proceso::buscar_en_ruta("ioreg", ruta);
  if (!ioreg) return {};
  auto salida = proceso::ejecutar_y_leer(*ioreg, {"-rd1", "-c", "IOPlatformExpertDevice"}, limite);
  if (!salida) return {};
  return uuid_del_informe(*salida);
}

std::optional<Direccion> direccion_de_registro_de_enlace(std::span<const uint8_t> registro) {
  constexpr size_t tamano_minimo = 20, area_de_datos = 12, inicio_de_datos = 8;
  if (registro.size() < tamano_minimo) return std::nullopt;
  const size_t largo = registro[0], familia = registro[1], nombre = registro[5],
               direccion = registro[6];
  if (familia != familia_de_enlace_bsd || largo < tamano_minimo) return std::nullopt;
  if (direccion == 0 || nombre + direccion >= area_de_datos || nombre > 6) return std::nullopt;
  Direccion d;
  std::copy_n(registro.begin() + static_cast<std::ptrdiff_t>(inicio_de_datos + nombre), d.size(),
              d.begin());
  return d;
}

std::optional<Direccion> primera_direccion_de_registros(
    const std::vector<std::vector<uint8_t>>& registros) {
  for (const auto& r : registros) {
    auto d = direccion_de_registro_de_enlace(r);
    if (d && !todo_cero(*d)) return d;
  }
  return std::nullopt;
}

std::optional<Direccion> direccion_de_hardware() {
  ifaddrs* lista = nullptr;
  if (::getifaddrs(&lista) != 0) return std::nullopt;
  std::optional<Direccion> r;
  for (ifaddrs* i = lista; i && !r; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* enlace = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (enlace->sll_halen != 6) continue;
    Direccion d;
    std::copy_n(enlace->sll_addr, 6, d.begin());
    if (!todo_cero(d)) r = d;
  }
  ::freeifaddrs(lista);
  return r;
}

std::string texto_de_direccion(const Direccion& d) {
  std::string r;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) r.push_back(':');
    r += hexadecimal(std::span(&d[i], 1), "0123456789ABCDEF");
  }
  return r;
}

std::string identificador(std::string_view prefijo, std::string_view uuid,
                          std::string_view direccion) {
  std::string limpio = texto::minusculas(texto::recortar(uuid));
  if (limpio.empty() && direccion.empty()) return {};
  std::string entrada;
  entrada.append(prefijo).append(limpio).append("|").append(texto::minusculas(direccion));

  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  if (EVP_Digest(entrada.data(), entrada.size(), resumen, &largo, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hexadecimal(std::span<const uint8_t>(resumen, largo), "0123456789abcdef");
}

std::string id_de_este_equipo() {
  std::string uuid = uuid_de_la_plataforma(proceso::ruta_de_busqueda());
  auto d = direccion_de_hardware();
  return identificador(ajustes::prefijo_de_id, uuid, d ? texto_de_direccion(*d) : std::string());
}

}  // namespace quillora::equipo

namespace quillora {

void id_del_equipo(kit::Llamada&& llamada) {
  // The identifier is hexadecimal or empty: nothing in it needs escaping.
  llamada.respuesta->exito("\"" + equipo::id_de_este_equipo() + "\"");
}

}  // namespace quillora
