// What the in-memory toolkit shares between its pieces. One lock (m) guards
// the application's state, its windows and the loop's queue; the keychain
// and the shortcut registry have locks of their own, always taken before m.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/simulado/extension_simulada.hpp"
#include "kit/simulado/simulado.hpp"

namespace kit::simulado {

struct VentanaSimulada::Estado {
  AjustesDeVentana ajustes;
  TamanoLogico logico;
  PosicionFisica posicion;
  std::optional<TamanoLogico> minimo;
  std::optional<TamanoLogico> maximo;
  std::string titulo;
  std::string url;
  bool redimensionable = true;
  bool encima = false;
  bool fondo = false;
  bool visible = true;
  bool minimizada = false;
  bool enfocada = false;
  bool cerrada = false;
  bool quitada = false;
  std::optional<double> escala_fija;
  bool monitor_desconocido = false;
};

struct InternoDeAplicacion {
  mutable std::mutex m;
  std::condition_variable cv;  // new work for the loop, or an answer

  Identidad identidad;
  std::optional<std::filesystem::path> casa;

  struct Anotacion {
    std::string texto;
    bool cambia;
  };
  std::vector<Anotacion> registro;
  std::map<std::string, std::string, std::less<>> fallos;

  std::vector<Monitor> monitores;
  std::optional<size_t> principal;
  // The windows built and not yet removed by the loop, in order of creation
  // (the labels are the shared registry's).
  std::vector<std::shared_ptr<VentanaSimulada>> ventanas;

  struct Trabajo {
    std::function<void()> hacer;
    bool cierre = false;  // a window close, which a test may hold back
  };
  std::deque<Trabajo> cola;
  // The loop's own clock, which only a test moves, and the work set for a
  // time on it (in order of that time, then of arrival).
  std::chrono::milliseconds reloj{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> temporizados;
  bool cierres_retenidos = false;
  std::thread::id hilo_creador;
  std::optional<std::thread::id> bombeador;

  std::vector<std::pair<std::string, std::string>> eventos;
  std::optional<int> salida;
  int reinicios = 0;

  std::weak_ptr<AplicacionSimulada> app;  // for the shared window registry

  LlaveroSimulado llavero;
  ServicioDeAtajosSimulado atajos;

  // Set once when the application is made, then only read (no lock).
  std::shared_ptr<ExtensionSimulada> extension;

  std::once_flag ejecutor_hecho;
  std::unique_ptr<Ejecutor> ejecutor;  // last: its workers stop first

  // --- all of these with m held
  std::optional<std::string> fallo(std::string_view operacion) const;
  void anotar(std::string texto, bool cambia, bool ok);
  void encolar(std::function<void()> trabajo, bool cierre = false);
  // The first work the loop may run now, or cola.end().
  std::deque<Trabajo>::iterator siguiente();
  // The primary monitor, else the first, else none.
  const Monitor* monitor_de_referencia() const;
};

// Runs the loop's queue on this thread until it is empty (or, with
// `hasta_salir`, until salir() was called).
size_t bombear_en(InternoDeAplicacion& in, bool hasta_salir = false);

// Geometry helpers (window.cpp).
double escala_util(double escala);
TamanoFisico a_fisico(TamanoLogico logico, double escala);
int32_t a_int32(int64_t v);
// A size held between the window's minimum and maximum (the minimum wins).
TamanoLogico limitar(TamanoLogico t, const VentanaSimulada::Estado& e);

}  // namespace kit::simulado
