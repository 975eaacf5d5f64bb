// A page's invoke round trip on the real toolkit: a WebKit page of the
// program's own asset scheme in window "main" (under Xvfb, through
// tests/gtk/con-xvfb) calls version_de_la_app through window.quillora in a
// loop, and the page itself times each call, from invoke to the resolved
// promise: page script, the channel's request, the access check, the
// dispatcher, the answer and its way back into the page. WebKit's page clock
// steps by whole milliseconds, so the page times groups of 20 calls made one
// after the other (an error of 0.05 ms at most per call) and the median is
// taken over the groups. Target: under 1 ms median.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ayuda_gtk.hpp"
#include "bench/comun.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/guion_de_pagina.hpp"
#include "kit/gtk/gtk.hpp"
#include "src/main/arranque.hpp"

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
constexpr int GRUPOS = 10;  // per benchmark iteration
constexpr int POR_GRUPO = 20;

std::vector<double> por_llamada_ms;  // each group's time divided by its calls

// The page's loop around one call; gives each group's milliseconds as a JSON array.
std::string tanda_de(const std::string& llamada, int grupos) {
  return std::string("const t = []; for (let g = 0; g < ") + std::to_string(grupos) +
         "; ++g) { const a = performance.now(); for (let i = 0; i < " + std::to_string(POR_GRUPO) +
         "; ++i) " + llamada + "; t.push(performance.now() - a); } return t;";
}
std::string tanda(const char* comando, int grupos) {
  return tanda_de(std::string("await window.quillora.invoke('") + comando + "')", grupos);
}

std::vector<double> leer_tiempos(const std::string& json) {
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

// WebKit's own floor under each transport: a bare echo with no logic at all,
// registered by this benchmark beside the program's channel.
// - the custom scheme, asked as the page script asks (POST, JSON type, the
//   key's header, so a CORS preflight where WebKit makes one), answered at
//   once with the same headers;
// - the same scheme asked as a simple request (no preflight);
// - a script message with a reply (the page's postMessage promise).
constexpr const char* esquema_eco = "quillora-eco";

void responder_eco(WebKitURISchemeRequest* peticion, gpointer) {
  SoupMessageHeaders* pedidas = webkit_uri_scheme_request_get_http_headers(peticion);
  const char* origen = pedidas ? soup_message_headers_get_one(pedidas, "Origin") : nullptr;
  static const char cuerpo[] = "\"0.6.2\"";
  const char* metodo = webkit_uri_scheme_request_get_http_method(peticion);
  bool previa = metodo && std::string_view(metodo) == "OPTIONS";
  GInputStream* flujo = g_memory_input_stream_new_from_data(cuerpo, previa ? 0 : 7, nullptr);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(flujo, previa ? 0 : 7);
  webkit_uri_scheme_response_set_status(r, previa ? 204 : 200, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origen) soup_message_headers_append(h, "Access-Control-Allow-Origin", origen);
  if (previa) {
    soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(h, "Access-Control-Allow-Headers", "Content-Type, Quillora-Clave");
  } else {
    soup_message_headers_append(h, "Content-Type", "application/json");
  }
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(peticion, r);
  g_object_unref(r);
  g_object_unref(flujo);
}

gboolean responder_mensaje(WebKitUserContentManager*, JSCValue* valor,
                           WebKitScriptMessageReply* respuesta, gpointer) {
  JSCValue* eco = jsc_value_new_string(jsc_value_get_context(valor), "0.6.2");
  webkit_script_message_reply_return_value(respuesta, eco);
  g_object_unref(eco);
  return TRUE;
}

void preparar_eco_de_mensaje(kit::Ventana& v) {
  auto* g = dynamic_cast<kit::gtk::VentanaGtk*>(&v);
  prueba::app()->en_el_bucle_y_esperar([g] {
    WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(g->vista());
    g_signal_connect(m, "script-message-with-reply-received::quilloraEco",
                     G_CALLBACK(responder_mensaje), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(m, "quilloraEco",
                                                                           nullptr);
    return true;
  });
}

void preparar_ecos(kit::Ventana& v) {
  auto* g = dynamic_cast<kit::gtk::VentanaGtk*>(&v);
  prueba::app()->en_el_bucle_y_esperar([g] {
    WebKitWebContext* ctx = webkit_web_view_get_context(g->vista());
    webkit_web_context_register_uri_scheme(ctx, esquema_eco, responder_eco, nullptr, nullptr);
    WebKitSecurityManager* s = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(s, esquema_eco);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(s, esquema_eco);
    return true;
  });
  preparar_eco_de_mensaje(v);
}

const std::string eco_esquema =
    "await fetch('quillora-eco://localhost/version_de_la_app', {method: 'POST', body: '{}', "
    "headers: {'Content-Type': 'application/json', 'Quillora-Clave': 'x'}}).then(r => r.text())"
    ".then(JSON.parse)";
const std::string eco_esquema_simple =
    "await fetch('quillora-eco://localhost/version_de_la_app', {method: 'POST', body: '{}'})"
    ".then(r => r.text()).then(JSON.parse)";
const std::string eco_mensaje = "await window.webkit.messageHandlers.quilloraEco.postMessage({})";

std::map<std::string, std::vector<double>> ecos_ms;

void Eco(benchmark::State& estado, kit::Ventana* v, std::string nombre, std::string llamada) {
  (void)prueba::llamar_js(*v, tanda_de(llamada, 3));  // warm-up
  for (auto _ : estado) {
    auto r = prueba::llamar_js(*v, tanda_de(llamada, GRUPOS));
    auto t = r ? leer_tiempos(*r) : std::vector<double>{};
    if (t.size() != static_cast<size_t>(GRUPOS)) {
      estado.SkipWithError(("the page did not answer: " + r.value_or(r.error())).c_str());
      break;
    }
    double suma = 0;
    for (double x : t) {
      suma += x;
      ecos_ms[nombre].push_back(x / POR_GRUPO);
    }
    estado.SetIterationTime(suma / 1e3 / (GRUPOS * POR_GRUPO));
  }
}

void IdaYVuelta(benchmark::State& estado, kit::Ventana* v) {
  (void)prueba::llamar_js(*v, tanda("version_de_la_app", 3));  // warm-up
  for (auto _ : estado) {
    auto r = prueba::llamar_js(*v, tanda("version_de_la_app", GRUPOS));
    auto t = r ? leer_tiempos(*r) : std::vector<double>{};
    if (t.size() != static_cast<size_t>(GRUPOS)) {
      estado.SkipWithError(("the page did not answer: " + r.value_or(r.error())).c_str());
      break;
    }
    double suma = 0;
    for (double x : t) {
      suma += x;
      por_llamada_ms.push_back(x / POR_GRUPO);
    }
    estado.SetIterationTime(suma / 1e3 / (GRUPOS * POR_GRUPO));
    if (std::getenv("QUILLORA_VER_GRUPOS")) std::fprintf(stderr, "%s\n", r->c_str());
  }
}

TEST(Medir, IdaYVueltaDeInvoke) {
  auto v = prueba::app()->ventana("main");
  ASSERT_TRUE(v);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  ASSERT_TRUE(prueba::esperar_carga(*v));
  ASSERT_EQ(prueba::llamar_js(*v, "return await window.quillora.invoke('version_de_la_app');")
                .value_or(""),
            "\"0.6.2\"");

  preparar_eco_de_mensaje(*v);
  benchmark::RegisterBenchmark("invoke/version_de_la_app", IdaYVuelta, v.get())
      ->UseManualTime()
      ->Iterations(5)
      ->Repetitions(3)
      ->Unit(benchmark::kMicrosecond);
  // The echoes run in a page of their own: the program's page keeps its
  // security policy, which lets it reach the channel only.
  auto creada = prueba::app()->crear_ventana(prueba::ajustes("eco", "about:blank"));
  ASSERT_TRUE(creada);
  auto eco = *creada;
  ASSERT_TRUE(prueba::esperar_carga(*eco));
  preparar_ecos(*eco);
  for (const auto& [nombre, llamada] :
       {std::pair{"eco/esquema", eco_esquema}, std::pair{"eco/esquema_simple", eco_esquema_simple},
        std::pair{"eco/mensaje", eco_mensaje}}) {
    benchmark::RegisterBenchmark(nombre, Eco, eco.get(), nombre, llamada)
        ->UseManualTime()
        ->Iterations(5)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
  }
  medir::Informe informe;
  benchmark::RunSpecifiedBenchmarks(&informe);
  {
    // The same page, the bare echo and invoke group by group, so that the
    // machine's load weighs on both alike: what the program adds to the
    // transport.
    std::string js =
        "const e = [], v = []; for (let g = 0; g < 60; ++g) { let a = performance.now(); "
        "for (let i = 0; i < 20; ++i) " +
        eco_mensaje +
        "; e.push(performance.now() - a); a = performance.now(); for (let i = 0; i < 20; ++i) "
        "await window.quillora.invoke('version_de_la_app'); v.push(performance.now() - a); } "
        "return e.concat(v);";
    static std::vector<double> nativos_us;  // on the loop, read once it is done
    prueba::app()->al_medir_llamadas([](std::chrono::steady_clock::duration d) {
      nativos_us.push_back(std::chrono::duration<double, std::micro>(d).count());
    });
    auto r = prueba::llamar_js(*v, js);
    prueba::app()->en_el_bucle_y_esperar([] {
      prueba::app()->al_medir_llamadas(nullptr);
      return true;
    });
    std::sort(nativos_us.begin(), nativos_us.end());
    if (!nativos_us.empty())
      std::printf("  native part of invoke (message in → answer out): median %.1f µs\n",
                  nativos_us[nativos_us.size() / 2]);
    auto t = r ? leer_tiempos(*r) : std::vector<double>{};
    if (t.size() == 120) {
      std::vector<double> e(t.begin(), t.begin() + 60), w(t.begin() + 60, t.end());
      std::sort(e.begin(), e.end());
      std::sort(w.begin(), w.end());
      std::printf("  same page, alternated: bare echo %.3f ms, invoke %.3f ms (medians per call)\n",
                  e[30] / POR_GRUPO, w[30] / POR_GRUPO);
    }
  }
  {
    // The relay's own post, made from its world with this launch's key,
    // against invoke from the page, group by group: what the page script and
    // the crossing between the two worlds add to the message and the native
    // part.
    std::string directo = "await window.webkit.messageHandlers." +
                          std::string(kit::MANEJADOR_DEL_RELEVO) +
                          ".postMessage(String(window.origin) + '\\n" +
                          prueba::app()->canal().clave().texto() + "\\nversion_de_la_app\\n{}')";
    std::string mundo(kit::MUNDO_DEL_RELEVO);
    std::vector<double> d, w;
    for (int g = 0; g < 40; ++g) {
      auto a = prueba::llamar_js_en_mundo(*v, tanda_de(directo, 1), mundo);
      auto b = prueba::llamar_js(*v, tanda("version_de_la_app", 1));
      auto ta = a ? leer_tiempos(*a) : std::vector<double>{};
      auto tb = b ? leer_tiempos(*b) : std::vector<double>{};
      if (ta.size() == 1 && tb.size() == 1) {
        d.push_back(ta[0] / POR_GRUPO);
        w.push_back(tb[0] / POR_GRUPO);
      }
    }
    if (!d.empty()) {
      std::sort(d.begin(), d.end());
      std::sort(w.begin(), w.end());
      std::printf(
          "  same page, alternated: the relay's post from its world %.3f ms, invoke %.3f ms "
          "(medians per call)\n",
          d[d.size() / 2], w[w.size() / 2]);
    }
  }
  ASSERT_FALSE(por_llamada_ms.empty());
  for (auto& [nombre, ms] : ecos_ms) {
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
      std::printf("  floor, %s: median %.3f ms, 90th percentile %.3f ms\n", nombre.c_str(),
                  ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  }

  std::vector<double> t = por_llamada_ms;
  std::sort(t.begin(), t.end());
  std::printf(
      "\n  invoke round trip: median %.3f ms, 90th percentile %.3f ms, slowest group %.3f ms per "
      "call, "
      "over %zu groups of %d calls\n",
      t[t.size() / 2], t[t.size() * 9 / 10], t.back(), t.size(), POR_GRUPO);
  medir::objetivo("invoke round trip, median", t[t.size() / 2], 1, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  return prueba::correr_en_la_pagina_propia(argc, argv);
}
