/*
 * Implements the steps every backend shares: the label-keyed window registry guarded by one mutex,
 * the channel's assembly, the build order in construir and the one-time start once the loop is
 * ready. A label is reserved with a null entry before the backend builds its window. ventana()
 * returns null for it and ventanas() skips it until the build succeeds, and olvidar_ventana frees
 * the label afterwards. ejecutar hands control to the backend's loop, which is what calls
 * al_estar_listo.
 */
#include "kit/comun/aplicacion.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "kit/base/formato.hpp"
#include "kit/plataforma.hpp"

namespace kit {

namespace {

// abort() flushes no streams, so the line is flushed first or it could be lost.
[[noreturn]] void fallo_al_preparar(const std::string& descripcion) {
  std::fprintf(stderr, "Failed to setup app: %s\n", descripcion.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------- windows

std::shared_ptr<Ventana> AplicacionComun::ventana(std::string_view etiqueta) {
  std::lock_guard l(m_ventanas_);
  auto it = ventanas_.find(etiqueta);
  // A label whose build is still running maps to null, so it also yields null here.
  return it == ventanas_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Ventana>> AplicacionComun::ventanas() {
  std::lock_guard l(m_ventanas_);
  std::vector<std::shared_ptr<Ventana>> r;
  // Walks orden_ to keep creation order, leaving out labels whose build still holds them with a
  // null entry.
  for (const auto& e : orden_) {
    if (auto it = ventanas_.find(e); it != ventanas_.end() && it->second) r.push_back(it->second);
  }
  return r;
}

Resultado<std::shared_ptr<Ventana>> AplicacionComun::crear_ventana(
    const AjustesDeVentana& ajustes) {
  const std::string& etiqueta = ajustes.etiqueta;
  std::optional<std::string> rechazo;
  if (etiqueta.empty()) {
    rechazo = "a window label may not be empty";
  } else {
    std::lock_guard l(m_ventanas_);
    if (ventanas_.contains(etiqueta)) {
      rechazo = formatear("a window with the label `{}` already exists", etiqueta);
    } else {
      // Held from here on: a second build under it is refused meanwhile.
      ventanas_.emplace(etiqueta, nullptr);
      orden_.push_back(etiqueta);
    }
  }
  if (rechazo) {
    // Called outside the lock, so a backend's hook may look up windows without deadlocking on the
    // non-recursive mutex.
    al_rechazar_ventana(ajustes);
    return std::unexpected(std::move(*rechazo));
  }
  // Runs unlocked, so other windows stay reachable meanwhile; the held label keeps a second build
  // of the same label out.
  auto v = construir_ventana(ajustes);
  std::lock_guard l(m_ventanas_);
  // A success carrying a null window counts as a failure too: the label is released either way,
  // and a real error passes through unchanged.
  if (!v || !*v) {
    ventanas_.erase(etiqueta);
    std::erase(orden_, etiqueta);
    if (!v) return v;
    return std::unexpected(std::string("the window could not be built"));
  }
  ventanas_[etiqueta] = *v;
  return v;
}

bool AplicacionComun::olvidar_ventana(std::string_view etiqueta, const Ventana* ventana) {
  std::lock_guard l(m_ventanas_);
  auto it = ventanas_.find(etiqueta);
  // Only the window registered under that label is removed; a pointer to an older window of a
  // reused label is ignored.
  if (it != ventanas_.end() && it->second.get() == ventana) {
    ventanas_.erase(it);
    std::erase(orden_, etiqueta);
    // Its pages' unfinished calls in pieces go with it.
    if (canal_) canal_->olvidar_trozos(etiqueta);
  }
  // Held labels count as windows, so this stays false while a build is running.
  return ventanas_.empty();
}

// ------------------------------------------------------ channel and start

Resultado<void> AplicacionComun::preparar_canal(std::shared_ptr<const ReglasDeAcceso> reglas,
                                                ManejadorDeComandos comandos) {
  if (!reglas) reglas = std::make_shared<ReglasDeAcceso>();
  instalaciones_ = std::make_shared<Instalaciones>();
  // Facilities go into the fresh table before the channel takes it; the handle table is kept for
  // the application's lifetime.
  retenidos_ = instalar_instalaciones_comunes(*instalaciones_, extension());
  auto c = canal::crear_canal(std::move(reglas), std::move(comandos), instalaciones_);
  if (!c) return std::unexpected(c.error());
  canal_ = std::make_unique<canal::Canal>(std::move(*c));
  return {};
}

void AplicacionComun::al_estar_listo() {
  std::call_once(listo_, [this] {
    if (contexto_) {
      for (const auto& a : contexto_->ventanas) {
        // The context's windows are made in order, and the hook runs only after all of them exist.
        if (auto r = crear_ventana(a); !r) fallo_al_preparar(r.error());
      }
    }
    if (gancho_) {
      if (auto r = gancho_(*this); !r) fallo_al_preparar(r.error());
    }
  });
}

// The runtime's threads, a plug-in's listener or memory that cannot be had
// throw from the standard library; that is a failed build too.
Resultado<std::shared_ptr<Aplicacion>> construir(Constructor&& constructor, Contexto&& contexto,
                                                 NuevaAplicacion nueva) try {
  // A second launch hands over here, before any display or folder work.
  for (auto& c : constructor.complementos) {
    // Runs before any application object exists; the first failure returns at once and later
    // plug-ins never run.
    if (auto r = c->antes_de_la_pantalla(contexto); !r) return pasar_error(r);
  }
  std::shared_ptr<AplicacionComun> app = nueva(contexto);
  app->contexto_ = std::make_shared<const Contexto>(std::move(contexto));
  app->gancho_ = std::move(constructor.al_arrancar);
  for (auto& instalar : constructor.estados) instalar(*app);
  if (auto r =
          app->preparar_canal(app->contexto_->reglas, std::move(constructor.manejador_de_comandos));
      !r)
    return pasar_error(r);
  if (auto r = app->iniciar_plataforma(); !r) return pasar_error(r);
  // Moved into the application before their preparar, so set-up plug-ins live exactly as long as
  // it does.
  app->complementos_ = std::move(constructor.complementos);
  for (auto& c : app->complementos_) {
    if (auto r = c->preparar(*app, *app->contexto_); !r) return pasar_error(r);
  }
  return std::shared_ptr<Aplicacion>(std::move(app));
} catch (const std::exception& x) {
  return std::unexpected(std::string(x.what()));
}

int ejecutar(std::shared_ptr<Aplicacion> app) {
  auto comun = std::dynamic_pointer_cast<AplicacionComun>(app);
  // Only an AplicacionComun has the loop step; anything else aborts with this text.
  if (!comun) fallo_al_preparar("the application was not built by this toolkit");
  return comun->correr_bucle();
}

}  // namespace kit
