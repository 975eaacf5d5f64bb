// What every backend's application does alike, written once over the steps
// each backend fills (kit/gtk, kit/simulado): the window registry with its
// label checks and their texts, the command channel, the order in which an
// application is built, and its start when the loop is ready. The public
// operations here are final; a backend differs only in the protected steps,
// which are where a platform differs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/canal/canal.hpp"
#include "kit/comun/comun.hpp"
#include "kit/contexto.hpp"
#include "kit/kit.hpp"
#include "kit/plataforma.hpp"

namespace kit {

class AplicacionComun;
// A backend's application object, made from the context with no platform
// work yet (no display, no folder).
using NuevaAplicacion = std::function<std::shared_ptr<AplicacionComun>(const Contexto&)>;

class AplicacionComun : public Aplicacion {
 public:
  // One window per label. A build is refused with "a window label may not
  // be empty", or with "a window with the label `{}` already exists" while
  // a window of that label is registered: from the start of its build until
  // the loop has handled its close.
  std::shared_ptr<Ventana> ventana(std::string_view etiqueta) final;
  std::vector<std::shared_ptr<Ventana>> ventanas() final;  // in order of creation
  Resultado<std::shared_ptr<Ventana>> crear_ventana(const AjustesDeVentana& ajustes) final;

  // The context the application was built with; null for one made without.
  const Contexto* contexto() const { return contexto_.get(); }
  // The channel every page call goes through.
  const canal::Canal& canal() const { return *canal_; }
  Instalaciones& instalaciones() { return *instalaciones_; }

  // Called by a backend's window when the loop has handled its close: the
  // label is free again. Gives whether no window is left.
  bool olvidar_ventana(std::string_view etiqueta, const Ventana* ventana);

 protected:
  AplicacionComun() = default;

  // --- the steps a backend fills
  // Builds the platform's window; its label is held meanwhile and freed
  // again when this fails.
  virtual Resultado<std::shared_ptr<Ventana>> construir_ventana(
      const AjustesDeVentana& ajustes) = 0;
  // Told of every build refused before construir_ventana (the in-memory
  // toolkit records it); nothing by default.
  virtual void al_rechazar_ventana(const AjustesDeVentana&) {}
  // The platform's part of the facilities.
  virtual std::shared_ptr<ExtensionDelToolkit> extension() = 0;
  // Whatever the platform must start before plug-ins and windows (the
  // display, the web contexts with the channel's page script); nothing by
  // default. Its failure is the build's error.
  virtual Resultado<void> iniciar_plataforma() { return {}; }
  // Runs the loop on this thread until the program is quit and gives the
  // exit status; calls al_estar_listo() when the loop is ready.
  virtual int correr_bucle() = 0;

  // --- the shared steps
  // The command channel, built as on every backend: the rules (none: an
  // empty rule set), every facility over extension(), a new invoke key, and
  // the program's command handler.
  Resultado<void> preparar_canal(std::shared_ptr<const ReglasDeAcceso> reglas,
                                 ManejadorDeComandos comandos);
  // The first time only: creates the context's windows, then runs the
  // set-up hook. Either failing: "Failed to setup app: {}" on standard error,
  // and the process aborts.
  void al_estar_listo();

 private:
  friend Resultado<std::shared_ptr<Aplicacion>> construir(Constructor&& constructor,
                                                          Contexto&& contexto,
                                                          NuevaAplicacion nueva);
  friend int ejecutar(std::shared_ptr<Aplicacion> app);

  std::shared_ptr<const Contexto> contexto_;
  GanchoDeArranque gancho_;
  std::vector<std::unique_ptr<Complemento>> complementos_;  // live as long as the application
  std::once_flag listo_;

  std::shared_ptr<Instalaciones> instalaciones_;
  std::shared_ptr<Retenidos> retenidos_;  // handles the facilities keep for pages
  std::unique_ptr<canal::Canal> canal_;

  mutable std::mutex m_ventanas_;
  // Label -> window; null while its build runs (the label is held).
  std::map<std::string, std::shared_ptr<Ventana>, std::less<>> ventanas_;
  std::vector<std::string> orden_;  // labels in order of creation
};

// Building an application, the same on every backend, in this order:
//   1. each plug-in's step before the display, in the order added (a second
//      launch hands over and ends there, before any application exists);
//   2. the backend's application object (nueva);
//   3. the context and the set-up hook are kept, the managed state installed;
//   4. the command channel is built from the context's rules and the
//      builder's command handler;
//   5. the platform starts (iniciar_plataforma);
//   6. the program's plug-ins are set up in the order added.
// The first step failing stops the build, and its error is the build's,
// unchanged: a plug-in's error reaches the caller as the plug-in gave it.
// A step that throws (a thread or memory that cannot be had) fails the
// build with the exception's description.
Resultado<std::shared_ptr<Aplicacion>> construir(Constructor&& constructor, Contexto&& contexto,
                                                 NuevaAplicacion nueva);

}  // namespace kit
