// The 50 MiB report end to end on the real toolkit: a WebKit page of the
// program's own scheme in window "main" (under Xvfb, through
// tests/gtk/con-xvfb) holds an array of 52,428,800 numbers from 0 to 255 and
// calls guardar_en_descargas with it, as the service's panel does; the file
// lands in the Downloads folder of a throw-away home.
//
// Reported apart, median of the runs:
// - the page's own JSON.stringify of the arguments (what invoke does first);
// - the whole call, from invoke to the resolved promise (page clock);
// - the native part: from the request's arrival in this process to the
//   answer handed back to WebKit (the body read, the channel's checks, the
//   command's task and file), summed over the call's requests when the body
//   comes in pieces, and beside it the in-memory channel path of
//   medir_descargas measured here, in the same process and run: the same
//   text handed straight to the channel. Target: within 1.5 times it;
// - the peak resident size of this process (the UI process) during the call,
//   above what it held before;
// - the same bytes sent as a Uint8Array, which invoke sends as raw bytes (no
//   command takes bytes today: it answers the bytes-payload error once the
//   body has come through the channel, which is the part compared).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ayuda_gtk.hpp"
#include "bench/comun.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/permisos.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/canal.hpp"
#include "src/main/arranque.hpp"
#include "src/main/despachador.hpp"

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
constexpr size_t BYTES = 52'428'800;
constexpr int CORRIDAS = 3;

// The page's bytes: a fixed pseudo-random series, so that the numbers have
// one to three digits as a real report's do. The same series in C++ below.
constexpr const char* js_serie =
    "let x = 7; const siguiente = () => { x = (Math.imul(x, 1103515245) + 12345) >>> 0; "
    "return x >>> 24; };";

unsigned siguiente_byte(uint32_t& x) {
  x = x * 1103515245u + 12345u;
  return x >> 24;
}

std::mutex m;
std::vector<double> nativos_s;  // each call's native time, as the toolkit reports it

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Peak resident size since the last reset, and the reset itself.
long kb_de(const char* campo) {
  std::ifstream f("/proc/self/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind(campo, 0) == 0) return std::atol(linea.c_str() + std::strlen(campo));
  return -1;
}
bool reiniciar_pico() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return static_cast<bool>(f.flush());
}

std::vector<double> numeros(const std::string& json) {
  std::vector<double> r;
  auto v = kit::json::analizar(json);
  if (!v) return r;
  if (const auto* a = std::get_if<kit::json::Arreglo>(&v->v))
    for (const auto& e : *a)
      if (const auto* n = std::get_if<kit::json::Numero>(&e.v))
        r.push_back(n->clase == kit::json::Numero::Clase::flotante
                        ? n->flotante
                        : static_cast<double>(n->sin_signo));
  return r;
}

class RespondedorConPromesa : public kit::Respondedor {
 public:
  std::promise<std::pair<bool, std::string>> promesa;

 protected:
  void enviar(bool exito, std::string contenido) override {
    promesa.set_value({exito, std::move(contenido)});
  }
};

void borrar_informes(const fs::path& descargas) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(descargas, ec)) fs::remove(e.path(), ec);
}

TEST(Medir, InformeDe50MiBHastaDescargas) {
  auto v = prueba::app()->ventana("main");
  ASSERT_TRUE(v);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  ASSERT_TRUE(prueba::esperar_carga(*v));
  auto descargas = prueba::app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  prueba::app()->al_medir_llamadas([](Reloj::duration d) {
    std::lock_guard l(m);
    nativos_s.push_back(std::chrono::duration<double>(d).count());
  });
  // A big body arrives in pieces, each its own request: the call's native
  // part is the sum of its requests' (one after another: the page sends
  // the next piece once the last is answered).
  auto nativo = [] {
    std::lock_guard l(m);
    double t = 0;
    for (double x : nativos_s) t += x;
    nativos_s.clear();
    return t;
  };

  // The page's array, made once (not timed).
  auto hecho = prueba::llamar_js(*v, std::string(js_serie) + "const n = " + std::to_string(BYTES) +
                                         "; const c = new Array(n); for (let i = 0; i < n; i++) "
                                         "c[i] = siguiente(); globalThis.__informe = c; return n;");
  ASSERT_EQ(hecho.value_or(hecho.error()), std::to_string(BYTES));

  std::vector<double> stringify_s, total_s, nativo_s, pico_mb, base_mb;
  for (int i = 0; i < CORRIDAS; ++i) {
    auto s = prueba::llamar_js(*v,
                               "const a = performance.now(); const t = JSON.stringify({nombre: "
                               "'informe.csv', contenido: globalThis.__informe}); "
                               "return [performance.now() - a, t.length];");
    auto ns = numeros(s.value_or(""));
    ASSERT_EQ(ns.size(), 2u) << s.value_or(s.error());
    stringify_s.push_back(ns[0] / 1e3);

    borrar_informes(*descargas);
    (void)nativo();
    long antes = kb_de("VmRSS:");
    ASSERT_TRUE(reiniciar_pico());
    auto r = prueba::llamar_js(*v,
                               "const a = performance.now(); const r = await "
                               "window.quillora.invoke('guardar_en_descargas', {nombre: "
                               "'informe.csv', contenido: globalThis.__informe}); "
                               "return [performance.now() - a, r === 'informe.csv' ? 1 : 0];");
    long pico = kb_de("VmHWM:");
    auto nr = numeros(r.value_or(""));
    ASSERT_EQ(nr.size(), 2u) << r.value_or(r.error());
    ASSERT_EQ(nr[1], 1) << "the report was not saved as informe.csv";
    ASSERT_EQ(fs::file_size(*descargas / "informe.csv"), BYTES);
    total_s.push_back(nr[0] / 1e3);
    nativo_s.push_back(nativo());
    pico_mb.push_back((pico - antes) / 1024.0);
    base_mb.push_back(antes / 1024.0);
  }

  // The same bytes as a typed array: raw bytes on the wire.
  auto u = prueba::llamar_js(*v, std::string(js_serie) + "const n = " + std::to_string(BYTES) +
                                     "; const u = new Uint8Array(n); for (let i = 0; i < n; i++) "
                                     "u[i] = siguiente(); globalThis.__bytes = u; return n;");
  ASSERT_EQ(u.value_or(u.error()), std::to_string(BYTES));
  std::vector<double> bytes_total_s, bytes_nativo_s;
  for (int i = 0; i < CORRIDAS; ++i) {
    (void)nativo();
    auto r =
        prueba::llamar_js(*v,
                          "const a = performance.now(); try { await "
                          "window.quillora.invoke('guardar_en_descargas', globalThis.__bytes); "
                          "return [performance.now() - a, 0]; } catch (e) { return "
                          "[performance.now() - a, String(e).includes('bytes payload') ? 1 : "
                          "0]; }");
    auto nr = numeros(r.value_or(""));
    ASSERT_EQ(nr.size(), 2u) << r.value_or(r.error());
    ASSERT_EQ(nr[1], 1) << "the bytes did not reach the command";
    bytes_total_s.push_back(nr[0] / 1e3);
    bytes_nativo_s.push_back(nativo());
  }
  (void)prueba::llamar_js(*v, "globalThis.__informe = null; globalThis.__bytes = null; return 0;");

  // The in-memory channel path, on the same text, in this process.
  std::string texto = "{\"nombre\":\"informe.csv\",\"contenido\":[";
  texto.reserve(BYTES * 4 + 64);
  uint32_t x = 7;
  for (size_t i = 0; i < BYTES; ++i) {
    if (i) texto += ',';
    texto += std::to_string(siguiente_byte(x));
  }
  texto += "]}";
  auto reglas = quillora::reglas_de_acceso();
  ASSERT_TRUE(reglas);
  auto canal = kit::canal::crear_canal(*reglas, quillora::despachar_comando);
  ASSERT_TRUE(canal);
  std::vector<double> canal_s;
  for (int i = 0; i < CORRIDAS; ++i) {
    borrar_informes(*descargas);
    kit::canal::PeticionDeCanal p;
    p.comando = "guardar_en_descargas";
    p.tipo_de_contenido = "application/json";
    p.cuerpo = texto;  // copied before the clock starts, as a body read would leave it
    p.clave = canal->clave().texto();
    p.origen = "quillora://localhost";
    p.etiqueta_de_ventana = p.etiqueta_de_vista = "main";
    auto resp = std::make_shared<RespondedorConPromesa>();
    auto futuro = resp->promesa.get_future();
    auto a = Reloj::now();
    prueba::app()->en_el_bucle_y_esperar([&] {
      canal->recibir(prueba::app(), std::move(p), resp);
      return true;
    });
    auto [exito, contenido] = futuro.get();
    canal_s.push_back(std::chrono::duration<double>(Reloj::now() - a).count());
    ASSERT_TRUE(exito) << contenido;
  }
  borrar_informes(*descargas);
  prueba::app()->al_medir_llamadas(nullptr);

  double nat = mediana(nativo_s), mem = mediana(canal_s);
  std::printf("\n  the 50 MiB report, page array → file in Downloads, median of %d runs:\n",
              CORRIDAS);
  std::printf("  the page's JSON.stringify of the arguments  %.3f s\n", mediana(stringify_s));
  std::printf("  the whole call, invoke → answer             %.3f s\n", mediana(total_s));
  std::printf("  native, request's arrival → answer          %.3f s\n", nat);
  std::printf("  in-memory channel path (same text)          %.3f s (native × %.2f)\n", mem,
              mem > 0 ? nat / mem : 0);
  std::printf("  the UI process's peak above its %.0f MB before the call: %.0f MB\n",
              mediana(base_mb), mediana(pico_mb));
  std::printf("  as a Uint8Array (raw bytes): the call %.3f s, native %.3f s\n",
              mediana(bytes_total_s), mediana(bytes_nativo_s));
  medir::objetivo("native part ÷ in-memory channel path", mem > 0 ? nat / mem : 99, 1.5, "×");
}

}  // namespace

int main(int argc, char** argv) { return prueba::correr_en_la_pagina_propia(argc, argv); }
