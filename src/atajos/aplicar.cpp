// Applying a configuration: the typing rule, registration, the save, the two
// shortcut commands and the set-up hook's branch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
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

namespace {

using Preparar = std::function<Configuracion()>;

// Runs `paso` now when no apply is running, else when the ones before it
// have ended.
void en_su_turno(kit::Aplicacion& app, std::function<void()> paso) {
  auto& t = atajos_de(app).turnos();
  {
    std::lock_guard l(t.m);
    if (t.ocupado) {
      t.esperando.push_back(std::move(paso));
      return;
    }
    t.ocupado = true;
  }
  paso();
}

void turno_terminado(kit::Aplicacion& app) {
  auto& t = atajos_de(app).turnos();
  std::function<void()> paso;
  {
    std::lock_guard l(t.m);
    if (t.esperando.empty()) {
      t.ocupado = false;
      return;
    }
    paso = std::move(t.esperando.front());
    t.esperando.pop_front();
  }
  paso();
}

// The save on the blocking pool (the keychain may keep it waiting for its
// user), then `luego` on the loop.
void guardar_fuera_del_bucle(kit::Aplicacion& app, Configuracion configuracion,
                             std::function<void(kit::Aplicacion&)> luego) {
  std::weak_ptr<kit::Aplicacion> debil = app.weak_from_this();
  auto trabajo = [debil, c = std::move(configuracion), luego]() {
    auto a = debil.lock();
    if (!a) return;
    guardar_configuracion(*a, c);
    a->en_el_bucle([debil, luego] {
      if (auto b = debil.lock()) luego(*b);
    });
  };
  try {
    app.ejecutor().lanzar_bloqueante(trabajo);
  } catch (const std::system_error&) {
    // No thread at all could be had: saved here rather than not at all.
    trabajo();
  }
}

// What the list asks of the service: each entry refused by the typing rule
// or the parser, or the index of its request.
struct Entradas {
  static constexpr size_t NINGUNO = static_cast<size_t>(-1);
  std::vector<std::optional<std::string>> rechazo;
  std::vector<size_t> pedido_de;
};

void registrar_entradas(kit::Aplicacion& app, Configuracion configuracion, AlAplicar al_terminar) {
  // The typing rule and the parser first, then one request to the service
  // for every combination that passed (a desktop portal binds a list at
  // once), then the outcome of each entry in list order.
  const auto& lista = configuracion.lista;
  auto entradas = std::make_shared<Entradas>();
  entradas->rechazo.resize(lista.size());
  entradas->pedido_de.assign(lista.size(), Entradas::NINGUNO);
  std::vector<kit::PedidoDeAtajo> pedidos;
  for (size_t i = 0; i < lista.size(); ++i) {
    if (escribe_simbolos(lista[i].atajo)) continue;
    auto combinacion = kit::analizar_combinacion(lista[i].atajo);
    if (!combinacion) {
      entradas->rechazo[i] =
          kit::formatear("el sistema no entiende esa combinación ({})", combinacion.error());
      continue;
    }
    entradas->pedido_de[i] = pedidos.size();
    pedidos.push_back({*combinacion, lista[i].nombre});
  }

  app.atajos_globales().registrar_varias_y_luego(
      std::move(pedidos),
      [&app, entradas, c = std::move(configuracion),
       al_terminar = std::move(al_terminar)](std::vector<kit::Resultado<void>> resultados) mutable {
        if (auto aviso = app.atajos_globales().aviso_de_sesion())
          anotar_en_registro(
              app, kit::formatear("los atajos solo funcionan mientras Quillora tiene el foco: {}",
                                  *aviso));
        std::vector<std::string> puestos;
        std::vector<AtajoFallido> fallidos;
        for (size_t i = 0; i < c.lista.size(); ++i) {
          const auto& entrada = c.lista[i];
          auto& rechazo = entradas->rechazo[i];
          size_t pedido = entradas->pedido_de[i];
          if (pedido == Entradas::NINGUNO && !rechazo) {
            anotar_en_registro(
                app, kit::formatear("NO PUESTO {} → {}", entrada.atajo, MOTIVO_ESCRIBE_SIMBOLOS));
            fallidos.push_back({entrada.atajo, std::string(MOTIVO_ESCRIBE_SIMBOLOS)});
            continue;
          }
          if (rechazo) {
            anotar_en_registro(app, kit::formatear("FALLÓ {} → {}", entrada.atajo, *rechazo));
            fallidos.push_back({entrada.atajo, std::move(*rechazo)});
            continue;
          }
          if (const auto& r = resultados.at(pedido); !r) {
            anotar_en_registro(app, kit::formatear("FALLÓ {} → {}", entrada.atajo, r.error()));
            fallidos.push_back({entrada.atajo, r.error()});
            continue;
          }
          anotar_en_registro(app, kit::formatear("puesto {} → {}", entrada.atajo, entrada.nombre));
          puestos.push_back(entrada.atajo);
        }

        // The outcome in one step under the lock, in the same turn of the
        // loop as the registrations' answer: no press falls between them.
        EstadoDeAtajos estado{puestos, fallidos, false};
        Configuracion para_guardar;
        {
          auto guardia = atajos_de(app).bloquear();
          guardia->configuracion = std::move(c);
          guardia->puestos = std::move(puestos);
          guardia->fallidos = std::move(fallidos);
          para_guardar = guardia->configuracion;
          estado.conToken = !guardia->configuracion.token.empty();
        }
        guardar_fuera_del_bucle(
            app, std::move(para_guardar),
            [estado = std::move(estado), al_terminar = std::move(al_terminar)](kit::Aplicacion& a) {
              if (al_terminar) al_terminar(estado);
              turno_terminado(a);
            });
      });
}

// One apply, on the loop, in its turn. `preparar` gives the configuration
// when the turn comes (an empty token falls back to the one stored by then).
void aplicar_en_el_bucle(kit::Aplicacion& app, Preparar preparar, AlAplicar al_terminar) {
  en_su_turno(
      app, [&app, preparar = std::move(preparar), al_terminar = std::move(al_terminar)]() mutable {
        Configuracion configuracion = preparar();
        auto& servicio = app.atajos_globales();
        servicio.fijar_manejador_de_avisos([debil = app.weak_from_this()](const std::string& t) {
          if (auto a = debil.lock())
            anotar_en_registro(*a, kit::formatear("{}{}", PREFIJO_DE_ATAJOS_PERDIDOS, t));
        });
        // Atajos is not held while the service works: the press handler takes
        // Atajos under the service's registry lock, and the desktop may take its
        // time to answer, while presses and commands go on.
        servicio.desregistrar_todo_y_luego(
            [&app, c = std::move(configuracion),
             al_terminar = std::move(al_terminar)](kit::Resultado<void> r) mutable {
              if (!r)
                anotar_en_registro(
                    app, kit::formatear("no se pudieron quitar los anteriores: {}", r.error()));
              registrar_entradas(app, std::move(c), std::move(al_terminar));
            });
      });
}

}  // namespace

void aplicar_configuracion(kit::Aplicacion& app, Configuracion configuracion,
                           AlAplicar al_terminar) {
  auto preparar = [c = std::move(configuracion)]() mutable { return std::move(c); };
  if (app.en_hilo_del_bucle())
    return aplicar_en_el_bucle(app, std::move(preparar), std::move(al_terminar));
  // Registrations and presses both happen on the loop.
  app.en_el_bucle([debil = app.weak_from_this(), preparar = std::move(preparar),
                   al_terminar = std::move(al_terminar)]() mutable {
    if (auto a = debil.lock()) aplicar_en_el_bucle(*a, std::move(preparar), std::move(al_terminar));
  });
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
  // The page is answered when the apply ends: the desktop may ask its user
  // first, and meanwhile every other call and press goes on.
  auto propia = std::make_shared<kit::Llamada>(std::move(llamada));
  auto preparar = [app, lista = std::move(*lista), token = std::move(*token),
                   baseUrl = std::move(*baseUrl)]() mutable {
    // An empty token keeps the stored one (unless the state is damaged):
    // the one stored when this apply's turn comes, after those before it.
    if (token.empty()) {
      auto guardia = atajos_de(*app).bloquear();
      if (!guardia.danado()) token = guardia->configuracion.token;
    }
    return Configuracion{std::move(lista), std::move(token), std::move(baseUrl)};
  };
  auto responder = [propia](EstadoDeAtajos estado) { responder_estado_de_atajos(*propia, estado); };
  if (app->en_hilo_del_bucle()) return aplicar_en_el_bucle(*app, preparar, responder);
  app->en_el_bucle(
      [app, preparar, responder]() { aplicar_en_el_bucle(*app, preparar, responder); });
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
