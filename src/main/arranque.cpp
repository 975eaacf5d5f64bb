#include "src/main/arranque.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "config/configuracion.hpp"
#include "config/permisos.hpp"
#include "config/seguridad.hpp"
#include "kit/base/formato.hpp"
#include "kit/plataforma.hpp"
#include "src/atajos/atajos.hpp"
#include "src/descargas/descargas.hpp"
#include "src/main/despachador.hpp"

namespace quillora {

namespace {

void titular_la_principal(kit::Aplicacion& app) {
  if (auto principal = app.ventana("main")) {
    std::string version = app.identidad().version;
    if (auto v = leer_version_semantica(version)) {
      version = kit::formatear("{}.{}.{}", v->mayor, v->menor, v->parche);
    }
    (void)principal->fijar_titulo(kit::formatear("{} v{}", NOMBRE_DE_PRODUCTO, version));
  }
}

}  // namespace

kit::Resultado<void> preparar_al_arrancar(kit::Aplicacion& app) {
  descargas::quitar_restos_al_arrancar(app);  // what a killed instance's writes left
  // The saved shortcuts are read and applied before the title is set. The
  // token's keychain read may wait for the desktop's prompt, so the hook
  // goes on from there on the loop, and window "main" shows and loads its
  // page meanwhile.
  aplicar_configuracion_guardada(app, [&app] { titular_la_principal(app); });
  return {};
}

void manejador_de_segunda_instancia(kit::Aplicacion& app, std::vector<std::string> argumentos,
                                    std::string carpeta) {
  traer_ventana_principal(app, std::move(argumentos), std::move(carpeta));
}

void traer_ventana_principal(kit::Aplicacion& app, std::vector<std::string>, std::string) {
  auto principal = app.ventana("main");
  if (!principal) return;
  // Each step is tried even when the one before failed.
  (void)principal->desminimizar();
  (void)principal->mostrar();
  (void)principal->enfocar();
}

kit::Constructor montar_constructor(kit::OpcionesDeInstanciaUnica instancia) {
  kit::Constructor c;
  c.complemento(
      kit::complemento_de_instancia_unica(manejador_de_segunda_instancia, std::move(instancia)));
  c.gestionar(std::make_shared<Atajos>());
  c.complemento(kit::complemento_actualizador());
  c.complemento(kit::complemento_de_proceso());
  c.complemento(kit::complemento_de_atajos_globales(manejador_de_pulsaciones));
  c.gancho(preparar_al_arrancar);
  c.comandos(manejador_de_comandos);
  return c;
}

namespace {

void* correr_trabajo(void* trabajo) {
  (*static_cast<const std::function<void()>*>(trabajo))();
  return nullptr;
}

}  // namespace

kit::Resultado<void> en_hilo_de_configuracion(const std::function<void()>& trabajo) {
  pthread_attr_t atributos;
  int e = pthread_attr_init(&atributos);
  if (e == 0) {
    e = pthread_attr_setstacksize(&atributos, PILA_DE_CONFIGURACION);
    pthread_t hilo;
    if (e == 0) {
      e = pthread_create(&hilo, &atributos, correr_trabajo,
                         const_cast<std::function<void()>*>(&trabajo));
    }
    pthread_attr_destroy(&atributos);
    if (e == 0) {
      pthread_setname_np(hilo, "configuracion");
      pthread_join(hilo, nullptr);
      return {};
    }
  }
  return std::unexpected(
      kit::formatear("unable to create thread with 8MiB stack: {}", std::strerror(e)));
}

kit::Contexto construir_contexto() {
  auto recursos = recursos_incrustados();
  std::optional<kit::Resultado<kit::Contexto>> contexto;
  auto hilo = en_hilo_de_configuracion([&] {
    // Memory that cannot be had is a failed build too, reported on the
    // main thread like the others.
    try {
      contexto = generar_contexto(std::move(recursos));
    } catch (const std::exception& x) {
      contexto = std::unexpected(std::string(x.what()));
    }
  });
  // Every start-up failure begins with the same words.
  if (!hilo) fallo_fatal(kit::formatear("Quillora no pudo abrirse: {}", hilo.error()));
  if (!*contexto) {
    fallo_fatal(kit::formatear(
        "Quillora no pudo abrirse: no se pudo generar el contexto de la aplicación: {}",
        contexto->error()));
  }
  return std::move(**contexto);
}

void fallo_fatal(std::string_view informe) {
  std::fwrite(informe.data(), 1, informe.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void arrancar() {
  std::shared_ptr<kit::Aplicacion> app;
  try {
    kit::Constructor constructor = montar_constructor();
    kit::Contexto contexto = construir_contexto();
    auto construida = kit::construir_aplicacion(std::move(constructor), std::move(contexto));
    if (!construida)
      fallo_fatal(kit::formatear("Quillora no pudo abrirse: {}", construida.error()));
    app = std::move(*construida);
  } catch (const std::exception& x) {
    // Memory that cannot be had while the pieces are put together.
    fallo_fatal(kit::formatear("Quillora no pudo abrirse: {}", x.what()));
  }
  std::exit(kit::ejecutar(std::move(app)));
}

}  // namespace quillora
