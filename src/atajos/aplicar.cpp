// Applying a configuration: the typing rule, registration, the save, the two
// shortcut commands and the set-up hook's branch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "kit/base/archivos.hpp"
#include "kit/base/formato.hpp"
#include "kit/canal/argumentos.hpp"
#include "src/atajos/atajos.hpp"
#include "src/main/comandos.hpp"

namespace quillora {

std::optional<std::string_view> siguiente_parte_de_atajo(std::string_view texto, size_t& posicion) {
  while (posicion <= texto.size()) {
    size_t mas = texto.find('+', posicion);
    size_t fin = mas == std::string_view::npos ? texto.size() : mas;
    std::string_view parte = kit::recortar_blancos(texto.substr(posicion, fin - posicion));
    posicion = fin + 1;
    if (!parte.empty()) return parte;
  }
  return std::nullopt;
}

namespace {

size_t puntos_de_codigo(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

bool escribe_simbolos(std::string_view atajo) {
  std::vector<std::string_view> partes;
  size_t pos = 0;
  while (auto p = siguiente_parte_de_atajo(atajo, pos)) partes.push_back(*p);
  if (partes.size() < 2) return false;
  static constexpr std::array<std::string_view, 6> EXIMEN = {"ctrl",    "control", "cmd",
                                                             "command", "super",   "meta"};
  for (size_t i = 0; i + 1 < partes.size(); ++i) {
    // The exempting words are ASCII, and no character outside ASCII
    // lower-cases into the letters they hold (only the Kelvin sign
    // lower-cases to "k"), so ASCII rules are exact here.
    std::string m = kit::minusculas_ascii(partes[i]);
    for (auto e : EXIMEN)
      if (m == e) return false;
  }
  std::string_view tecla = partes.back();
  return puntos_de_codigo(tecla) == 1 || tecla == "Space" ||
         (tecla.starts_with("Digit") && tecla.size() == 6) ||
         (tecla.starts_with("Key") && tecla.size() == 4);
}

EstadoDeAtajos aplicar_configuracion(kit::Aplicacion& app, Configuracion configuracion) {
  // The whole step runs on the loop, where presses are delivered too, so no
  // press can fall between the registrations and the update of Atajos.
  if (!app.en_hilo_del_bucle())
    return app.en_el_bucle_y_esperar([&app, c = std::move(configuracion)]() mutable {
      return aplicar_configuracion(app, std::move(c));
    });

  // Atajos is not held while the service registers: the press handler takes
  // Atajos under the service's registry lock, and holding both here in the
  // other order would be a deadlock waiting for the first press from a
  // thread of its own.
  auto& servicio = app.atajos_globales();
  if (auto r = servicio.desregistrar_todo(); !r)
    anotar_en_registro(app, kit::formatear("no se pudieron quitar los anteriores: {}", r.error()));

  if (auto aviso = servicio.aviso_de_sesion())
    anotar_en_registro(
        app,
        kit::formatear("los atajos solo funcionan mientras Quillora tiene el foco: {}", *aviso));

  // The typing rule and the parser first, then one request to the service
  // for every combination that passed (a desktop portal binds a list at
  // once), then the outcome of each entry in list order.
  const auto& lista = configuracion.lista;
  constexpr size_t NINGUNO = static_cast<size_t>(-1);
  std::vector<std::optional<std::string>> rechazo(lista.size());
  std::vector<size_t> pedido_de(lista.size(), NINGUNO);
  std::vector<kit::PedidoDeAtajo> pedidos;
  for (size_t i = 0; i < lista.size(); ++i) {
    if (escribe_simbolos(lista[i].atajo)) continue;
    auto combinacion = kit::analizar_combinacion(lista[i].atajo);
    if (!combinacion) {
      rechazo[i] =
          kit::formatear("el sistema no entiende esa combinación ({})", combinacion.error());
      continue;
    }
    pedido_de[i] = pedidos.size();
    pedidos.push_back({*combinacion, lista[i].nombre});
  }
  auto resultados = servicio.registrar_varias(pedidos);

  std::vector<std::string> puestos;
  std::vector<AtajoFallido> fallidos;
  for (size_t i = 0; i < lista.size(); ++i) {
    const auto& entrada = lista[i];
    if (pedido_de[i] == NINGUNO && !rechazo[i]) {
      anotar_en_registro(
          app, kit::formatear("NO PUESTO {} → {}", entrada.atajo, MOTIVO_ESCRIBE_SIMBOLOS));
      fallidos.push_back({entrada.atajo, std::string(MOTIVO_ESCRIBE_SIMBOLOS)});
      continue;
    }
    if (rechazo[i]) {
      anotar_en_registro(app, kit::formatear("FALLÓ {} → {}", entrada.atajo, *rechazo[i]));
      fallidos.push_back({entrada.atajo, std::move(*rechazo[i])});
      continue;
    }
    if (const auto& r = resultados.at(pedido_de[i]); !r) {
      anotar_en_registro(app, kit::formatear("FALLÓ {} → {}", entrada.atajo, r.error()));
      fallidos.push_back({entrada.atajo, r.error()});
      continue;
    }
    anotar_en_registro(app, kit::formatear("puesto {} → {}", entrada.atajo, entrada.nombre));
    puestos.push_back(entrada.atajo);
  }

  // The new state and its save, under the lock as one step.
  auto guardia = atajos_de(app).bloquear();
  guardia->configuracion = std::move(configuracion);
  guardia->puestos = puestos;
  guardia->fallidos = fallidos;
  guardar_configuracion(app, guardia->configuracion);
  return EstadoDeAtajos{std::move(puestos), std::move(fallidos),
                        !guardia->configuracion.token.empty()};
}

void guardar_configuracion(kit::Aplicacion& app, const Configuracion& configuracion) {
  auto ruta = ruta_de_atajos(app);
  if (!ruta) return;

  if (!configuracion.token.empty()) {
    auto entrada = kit::EntradaDeLlavero::abrir(app.llavero(), std::string(SERVICIO_DEL_LLAVERO),
                                                std::string(CUENTA_DEL_TOKEN));
    std::expected<void, kit::FalloDeLlavero> r =
        entrada ? entrada->fijar_texto(configuracion.token) : std::unexpected(entrada.error());
    if (!r)
      anotar_en_registro(
          app, kit::formatear("el llavero no guardó el token: {}", r.error().descripcion));
  }

  kit::crear_carpetas(ruta->parent_path(), 0700);
  // Written beside the old file and renamed over it (created 0600): a program
  // that dies mid-write leaves the old configuration whole, never a cut one.
  if (kit::reemplazar_archivo(*ruta, texto_de_atajos_json(configuracion), 0600))
    ::chmod(ruta->c_str(), 0600);
}

void aplicar_configuracion_guardada(kit::Aplicacion& app) {
  auto guardada = leer_configuracion_guardada(app);
  if (!guardada) {
    anotar_en_registro(app, "no había configuración guardada");
    return;
  }
  anotar_en_registro(app,
                     kit::formatear("al arrancar, {} atajos guardados", guardada->lista.size()));
  aplicar_configuracion(app, std::move(*guardada));
}

// ------------------------------------------------------------------ commands

void configurar_atajos(kit::Llamada&& llamada) {
  std::function<kit::Resultado<std::vector<AtajoDeEfecto>>(kit::json::Lector&)> lector =
      [](kit::json::Lector& l) -> kit::Resultado<std::vector<AtajoDeEfecto>> {
    auto r = leer_lista_de_atajos(l);
    if (!r) return std::unexpected(std::move(r.error().texto));
    return std::move(*r);
  };
  auto app = llamada.app;
  auto lista = kit::leer_con(llamada, "lista", lector);
  if (!lista) {
    llamada.respuesta->error(std::move(lista.error()));
    return;
  }
  auto token = kit::leer_texto(llamada, "token");
  if (!token) {
    llamada.respuesta->error(std::move(token.error()));
    return;
  }
  auto baseUrl = kit::leer_texto(llamada, "baseUrl");
  if (!baseUrl) {
    llamada.respuesta->error(std::move(baseUrl.error()));
    return;
  }

  anotar_en_registro(*app, kit::formatear("configurando {} atajos", lista->size()));
  // An empty token keeps the stored one (unless the state is damaged).
  if (token->empty()) {
    auto guardia = atajos_de(*app).bloquear();
    if (!guardia.danado()) *token = guardia->configuracion.token;
  }
  auto estado = aplicar_configuracion(
      *app, Configuracion{std::move(*lista), std::move(*token), std::move(*baseUrl)});
  responder_estado_de_atajos(llamada, estado);
}

void estado_de_atajos(kit::Llamada&& llamada) {
  EstadoDeAtajos estado;
  {
    auto guardia = atajos_de(*llamada.app).bloquear();
    estado.puestos = guardia->puestos;
    estado.fallidos = guardia->fallidos;
    estado.conToken = !guardia->configuracion.token.empty();
  }
  responder_estado_de_atajos(llamada, estado);
}

}  // namespace quillora
