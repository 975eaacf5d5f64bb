// What the tests of hostile frames share: a real HTTPS server on 127.0.0.1
// whose origin the access rules allow (its other host name, localhost, is a
// foreign origin), a top page that runs code in frames it makes, and this
// process's peak memory (WebKit's UI process). One test program includes it.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ayuda/servidor_https.hpp"
#include "ayuda_gtk.hpp"
#include "config/configuracion.hpp"
#include "config/permisos.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/trozos.hpp"
#include "src/main/arranque.hpp"

using prueba::app;
namespace fs = std::filesystem;

namespace hostiles {

inline ayuda::ServidorHttps& servidor() {
  static ayuda::ServidorHttps s;
  return s;
}
inline std::string ajeno() { return "https://localhost:" + std::to_string(servidor().puerto()); }

constexpr uint64_t MIB = 1u << 20;
// What an attack may add to this process's peak.
constexpr uint64_t TECHO_DE_MEMORIA = 300 * MIB;

inline std::string con(std::string texto, const std::string& marca, const std::string& por) {
  for (size_t i = texto.find(marca); i != std::string::npos; i = texto.find(marca, i + por.size()))
    texto.replace(i, marca.size(), por);
  return texto;
}

// A frame that runs whatever its parent posts to it as the body of an async
// function, and posts back what it returns.
constexpr const char* MARCO = R"(<!doctype html><script>
const Asincrona = Object.getPrototypeOf(async function () {}).constructor;
addEventListener('message', async e => {
  let r;
  try { r = await new Asincrona(e.data.codigo)(); } catch (x) { r = 'excepcion: ' + x; }
  parent.postMessage({id: e.data.id, r}, '*');
});
</script>)";

// In the top page: runs `codigo` in a new frame of `src` (sandboxed when
// `sandbox` is not empty), which stays in the page.
constexpr const char* EN_MARCO = R"(
window.enMarco = (src, sandbox, codigo) => new Promise(listo => {
  const f = document.createElement('iframe');
  if (sandbox) f.sandbox = sandbox;
  const id = String(Math.random());
  const oir = e => {
    if (!e.data || e.data.id !== id) return;
    removeEventListener('message', oir);
    listo(e.data.r);
  };
  addEventListener('message', oir);
  f.onload = () => f.contentWindow.postMessage({id, codigo}, '*');
  f.src = src;
  document.body.appendChild(f);
});
)";

inline ayuda::Ruta html(std::string cuerpo) {
  ayuda::Ruta r;
  r.encabezados = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.cuerpo = std::move(cuerpo);
  return r;
}

inline void preparar_servidor() {
  static bool hecho = false;
  if (hecho) return;
  hecho = true;
  servidor().ruta(
      "/", html(std::string("<!doctype html><body><script>") + EN_MARCO + "</script></body>"));
  servidor().ruta("/marco", html(MARCO));
  // A page whose answer stalls after its first bytes: its document exists
  // before any script of it, ours included, has run.
  // (Blanks before the root element make no element; enough of them for
  // WebKit to commit the document.)
  ayuda::Ruta lenta = html("<!doctype html>" + std::string(4096, ' '));
  lenta.cuerpo_detenido = true;
  servidor().ruta("/lenta", lenta);
}

inline void confiar_en_el_servidor(kit::Ventana& v) {
  prueba::confiar_en_el_certificado(v, ayuda::certificados_de_prueba().cert_pem);
}

// The window `etiqueta` (made when missing) on the server's top page, fresh.
inline std::shared_ptr<kit::Ventana> en_la_portada(const std::string& etiqueta) {
  preparar_servidor();
  auto v = app()->ventana(etiqueta);
  if (!v) {
    auto c = app()->crear_ventana(prueba::ajustes(etiqueta));
    if (!c) return nullptr;
    v = *c;
  }
  confiar_en_el_servidor(*v);
  (void)v->navegar("about:blank");
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return prueba::evaluar(*v, "location.href").value_or("") == "\"about:blank\""; }));
  std::string url = servidor().base() + "/";
  (void)v->navegar(url);
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    return prueba::evaluar(*v, "location.href + ' ' + document.readyState").value_or("") ==
           "\"" + url + " complete\"";
  }));
  return v;
}

inline std::string en_marco(kit::Ventana& v, const std::string& src, const std::string& sandbox,
                            const std::string& codigo) {
  auto r = prueba::llamar_js(v, "return await window.enMarco(" + kit::json::cadena(src) + ", " +
                                    kit::json::cadena(sandbox) + ", " + kit::json::cadena(codigo) +
                                    ");");
  return r.value_or("sin respuesta: " + r.error());
}

// This process's peak resident size since the last reset (VmHWM).
inline uint64_t pico() {
  std::ifstream f("/proc/self/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.starts_with("VmHWM:")) return std::stoull(linea.substr(6)) * 1024;
  return 0;
}
// Sets the peak back to the present resident size.
inline void reiniciar_pico() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `ataque`, and checks that no request of the channel's scheme reached
// the program meanwhile and that the peak rose less than the bound.
template <typename F>
void sin_peticiones_ni_memoria(const char* que, F ataque) {
  reiniciar_pico();
  uint64_t antes = pico();
  uint64_t peticiones = app()->peticiones_del_canal();
  ataque();
  EXPECT_EQ(app()->peticiones_del_canal(), peticiones) << que << ": a request reached the program";
  uint64_t despues = pico();
  EXPECT_LT(despues - std::min(despues, antes), TECHO_DE_MEMORIA)
      << que << ": from " << antes / MIB << " MiB to " << despues / MIB << " MiB";
}

// Runs `ataque`, and checks that the peak rose less than the bound.
template <typename F>
void sin_memoria(const char* que, F ataque) {
  reiniciar_pico();
  uint64_t antes = pico();
  ataque();
  uint64_t despues = pico();
  EXPECT_LT(despues - std::min(despues, antes), TECHO_DE_MEMORIA)
      << que << ": from " << antes / MIB << " MiB to " << despues / MIB << " MiB";
}

inline std::string rechazo(const std::string& comando) {
  return "Command " + comando + " not allowed by ACL";
}

// A raw request of `mib` MiB, and the same through invoke. (WebKit takes
// its seconds over a body of 1 GiB in the web process, so only the first
// attack sends one that big; what is checked is the same for any size.)
inline std::string crudo_y_llamada(unsigned mib) {
  return con(R"(
  const grande = new Uint8Array(@MIB@ * 1024 * 1024);
  const crudo = await fetch('quillora-ipc://localhost/?version_de_la_app',
                            {method: 'POST', body: grande, headers: {'Content-Type': 'application/octet-stream'}})
    .then(r => 'respondida ' + r.status, e => 'cortada ' + e.name);
  let llamada;
  try { llamada = 'ok ' + await window.quillora.invoke('version_de_la_app', grande); }
  catch (e) { llamada = String(e); }
  let json;
  try { json = 'ok ' + await window.quillora.invoke('version_de_la_app', {x: 1}); }
  catch (e) { json = String(e); }
  return [crudo, llamada, json, typeof window.webkit].join(' | ');
)",
             "@MIB@", std::to_string(mib));
}

inline std::string esperado_de_giga() {
  return "\"cortada TypeError | " + rechazo("version_de_la_app") + " | " +
         rechazo("version_de_la_app") + " | undefined\"";
}

// Eight calls in pieces under the name that skips the gate, each declaring
// 512 MiB, with the launch's key (as if stolen), by hand and by invoke.
inline std::string exento(const std::string& clave) {
  return con(con(con(R"(
  const pieza = new Uint8Array(@PIEZA@);
  const total = 512 * 1024 * 1024;
  const nombre = 'plataforma:__canal__|traer';
  const crudos = await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map(i =>
    fetch('quillora-ipc://localhost/?' + encodeURIComponent(nombre), {method: 'POST', body: pieza,
          headers: {'Content-Type': 'application/octet-stream', 'Quillora-Clave': '@CLAVE@',
                    'Quillora-Trozo': '0123456789abcdef0123456789abcde' + i + ' 0 ' + (total / @PIEZA@) + ' ' + total}})
      .then(r => 'respondida ' + r.status, e => 'cortada ' + e.name)));
  const llamadas = await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map(i =>
    window.quillora.invoke(nombre, new Uint8Array(total)).then(v => 'ok ' + v, e => String(e))));
  return [...new Set(crudos), ...new Set(llamadas)].join(' | ');
)",
                     "@PIEZA@", std::to_string(kit::canal::TAMANO_DE_TROZO)),
                 "@CLAVE@", clave),
             "@CLAVE@", clave);
}

}  // namespace hostiles

using namespace hostiles;

// The program's configuration, with the server's origin for the service's.
inline int correr_con_el_servidor(int argc, char** argv) {
  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  auto reglas = quillora::reglas_de_acceso(servidor().base(), "https://app.brenwick.com");
  if (!reglas) return 2;
  contexto->reglas = *reglas;
  contexto->ventanas.at(0).url = "about:blank";
  return prueba::correr_en_aplicacion(argc, argv, std::move(*contexto),
                                      quillora::montar_constructor());
}
