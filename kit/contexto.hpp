// What the program hands the toolkit: the application context built from the
// compiled configuration, and the builder with plug-ins, state and hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace kit {

struct ReglasDeAcceso;   // kit/acceso.hpp
struct TablaDeRecursos;  // kit/recursos.hpp

struct VersionSemantica {
  uint64_t mayor = 0, menor = 0, parche = 0;
  std::string previa;       // pre-release part, empty when none
  std::string compilacion;  // build part, empty when none
};

struct InformacionDePaquete {
  std::string nombre;
  VersionSemantica version;
  std::string autores;
  std::string descripcion;
  std::string nombre_interno;
};

struct Icono {
  uint32_t ancho = 0;
  uint32_t alto = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom
};

struct AjustesDeSeguridad {
  // Directives in order, each a name and its sources in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> politica;
  bool congelar_prototipo = true;
  bool cambiar_politica_al_servir = true;
};

struct AjustesDePaquete {
  std::vector<std::string> iconos;
  std::string macos_minimo;
  std::string ios_minimo;
};

struct Contexto {
  Identidad identidad;
  InformacionDePaquete paquete;
  std::vector<AjustesDeVentana> ventanas;  // created when the loop is ready
  AjustesDeSeguridad seguridad;
  std::string carpeta_de_frontend;
  AjustesDePaquete paquete_de_aplicacion;
  // Plug-in name -> its settings as one JSON text (only "updater" here).
  std::map<std::string, std::string> ajustes_de_complementos;
  std::shared_ptr<const TablaDeRecursos> recursos;
  Icono icono;
  std::shared_ptr<const ReglasDeAcceso> reglas;
};

// A plug-in, set up when the application is built, in the order added.
class Complemento {
 public:
  virtual ~Complemento() = default;
  virtual std::string nombre() const = 0;
  // Runs first, in the order added, before the toolkit opens a display or
  // makes a folder of its own. A failure stops the build of the application.
  virtual Resultado<void> antes_de_la_pantalla(const Contexto&) { return {}; }
  // A failure stops the build of the application.
  virtual Resultado<void> preparar(Aplicacion& app, const Contexto& contexto) = 0;
};

// A second launch's command line (program path first) and working folder.
using ManejadorDeSegundaInstancia =
    std::function<void(Aplicacion&, std::vector<std::string>, std::string)>;
using GanchoDeArranque = std::function<Resultado<void>(Aplicacion&)>;

struct Constructor {
  std::vector<std::unique_ptr<Complemento>> complementos;
  // Installs managed state into the application when it is built.
  std::vector<std::function<void(Aplicacion&)>> estados;
  GanchoDeArranque al_arrancar;
  ManejadorDeComandos manejador_de_comandos;

  Constructor& complemento(std::unique_ptr<Complemento> c) {
    complementos.push_back(std::move(c));
    return *this;
  }
  template <class T>
  Constructor& gestionar(std::shared_ptr<T> valor) {
    estados.push_back([valor](Aplicacion& app) { app.gestionar<T>(valor); });
    return *this;
  }
  Constructor& gancho(GanchoDeArranque g) {
    al_arrancar = std::move(g);
    return *this;
  }
  Constructor& comandos(ManejadorDeComandos m) {
    manejador_de_comandos = std::move(m);
    return *this;
  }
};

// The plug-ins every implementation offers.
std::unique_ptr<Complemento> complemento_de_instancia_unica(ManejadorDeSegundaInstancia m);
std::unique_ptr<Complemento> complemento_actualizador();
std::unique_ptr<Complemento> complemento_de_proceso();
std::unique_ptr<Complemento> complemento_de_atajos_globales(ManejadorDePulsaciones m);

}  // namespace kit
