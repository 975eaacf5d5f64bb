/*
 * Keeps the sign-in pair in one keychain entry and serves the three keychain commands. The pair is
 * written as a compact JSON object. It is read back from either that object or a two-element
 * array: leer_clave_guardada picks a reader from the first token, then requires the text to end
 * there. Each command opens the entry through abrir_llavero inside a blocking job and answers from
 * the completion callback. That callback gets an empty optional when no thread could run the job.
 */
#include "src/main/claves.hpp"

#include <optional>

#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"
#include "src/main/comandos.hpp"

namespace quillora {

namespace {

// Service and account together name the single entry that all three commands open, so changing
// either leaves a pair stored under the old names unreachable.
constexpr const char* SERVICIO = "Quillora";
constexpr const char* CUENTA = "acceso";

using Lectura = kit::Resultado<ClaveGuardada>;

// Reads one string value; any other type fails naming what was found, e.g. a number gives "invalid
// type: <its description>, expected a string".
kit::Resultado<std::string> leer_campo(kit::json::Lector& l) {
  if (l.mirar() != kit::json::Tipo::cadena) {
    auto d = l.describir_siguiente();
    if (!d) return std::unexpected(d.error().texto);
    return std::unexpected(kit::formatear("invalid type: {}, expected a string", *d));
  }
  auto s = l.leer_cadena();
  if (!s) return std::unexpected(s.error().texto);
  return std::move(*s);
}

// Keys may come in any order and unknown keys have their values skipped whole. A second email or
// clave fails before its value is read, and the first failing step's text becomes the error.
Lectura leer_objeto(kit::json::Lector& l) {
  if (auto a = l.abrir_objeto(); !a) return Lectura(std::unexpect, a.error().texto);
  std::optional<std::string> email, clave;
  for (;;) {
    auto k = l.siguiente_clave();
    if (!k) return Lectura(std::unexpect, k.error().texto);
    // An empty key means the closing brace was reached.
    if (!*k) break;
    std::optional<std::string>* campo = nullptr;
    if (**k == "email")
      campo = &email;
    else if (**k == "clave")
      campo = &clave;
    if (!campo) {
      if (auto s = l.saltar_valor(); !s) return Lectura(std::unexpect, s.error().texto);
      continue;
    }
    if (*campo) return Lectura(std::unexpect, kit::formatear("duplicate field `{}`", **k));
    auto v = leer_campo(l);
    if (!v) return Lectura(std::unexpect, v.error());
    *campo = std::move(*v);
  }
  // Presence is checked only after the loop, so {"clave":"x"} reads through and then fails with
  // missing field `email`.
  if (!email) return Lectura(std::unexpect, "missing field `email`");
  if (!clave) return Lectura(std::unexpect, "missing field `clave`");
  return ClaveGuardada{std::move(*email), std::move(*clave)};
}

// Every element is counted but only the first two are kept; later ones are skipped so the count
// can report them, e.g. three strings give "invalid length 3, expected struct ClaveGuardada with 2
// elements".
Lectura leer_arreglo(kit::json::Lector& l) {
  if (auto a = l.abrir_arreglo(); !a) return Lectura(std::unexpect, a.error().texto);
  std::string campos[2];
  size_t leidos = 0;
  for (;;) {
    auto otro = l.hay_otro_elemento();
    if (!otro) return Lectura(std::unexpect, otro.error().texto);
    if (!*otro) break;
    if (leidos < 2) {
      auto v = leer_campo(l);
      if (!v) return Lectura(std::unexpect, v.error());
      campos[leidos] = std::move(*v);
    } else if (auto s = l.saltar_valor(); !s) {
      return Lectura(std::unexpect, s.error().texto);
    }
    ++leidos;
  }
  if (leidos != 2)
    return Lectura(std::unexpect, kit::formatear("invalid length {}, expected {} with 2 elements",
                                                 leidos, describir_clave_guardada()));
  return ClaveGuardada{std::move(campos[0]), std::move(campos[1])};
}

}  // namespace

void escribir_clave_guardada(const ClaveGuardada& r, std::string& salida) {
  salida += "{\"email\":";
  kit::json::escribir_cadena(salida, r.email);
  salida += ",\"clave\":";
  kit::json::escribir_cadena(salida, r.clave);
  salida += '}';
}

std::string_view describir_clave_guardada() { return "struct ClaveGuardada"; }

// The first token chooses the reader; anything else, such as a bare string or number, fails naming
// both what was found and the struct.
kit::Resultado<ClaveGuardada> leer_clave_guardada(std::string_view texto) {
  kit::json::Lector l(texto);
  Lectura r;
  switch (l.mirar()) {
    case kit::json::Tipo::objeto: r = leer_objeto(l); break;
    case kit::json::Tipo::arreglo: r = leer_arreglo(l); break;
    default: {
      auto d = l.describir_siguiente();
      if (!d) return Lectura(std::unexpect, d.error().texto);
      return Lectura(std::unexpect, kit::formatear("invalid type: {}, expected {}", *d,
                                                   describir_clave_guardada()));
    }
  }
  // A failed record is returned as is, before any check of what follows it.
  if (!r) return r;
  // Text after a good record must still pass terminar, so trailing characters after the closing
  // brace or bracket turn a valid pair into an error.
  if (auto t = l.terminar(); !t) return Lectura(std::unexpect, t.error().texto);
  return r;
}

kit::Resultado<kit::EntradaDeLlavero> abrir_llavero(kit::Llavero& llavero) {
  auto e = kit::EntradaDeLlavero::abrir(llavero, SERVICIO, CUENTA);
  if (!e)
    return std::unexpected(
        kit::formatear("no se pudo abrir el llavero: {}", e.error().descripcion));
  return std::move(*e);
}

namespace {

// Said when the keychain could not even be asked (no thread to ask it from).
constexpr std::string_view SIN_HILO =
    "Couldn't access platform secure storage: no thread was free to ask the keychain";

}  // namespace

// The three commands run as tasks and ask the keychain from the blocking
// pool: it may wait for the desktop's prompt, or for a service that does not
// answer, and meanwhile every other command, press and window goes on. Each
// answers once, when the keychain has.

void guardar_clave(kit::Llamada&& llamada) {
  // A missing or non-text argument answers with the reader's own error and starts no job.
  auto email = kit::leer_texto(llamada, "email");
  if (!email) {
    llamada.respuesta->error(email.error());
    return;
  }
  auto clave = kit::leer_texto(llamada, "clave");
  if (!clave) {
    llamada.respuesta->error(clave.error());
    return;
  }
  // Not trimmed: a password of blanks is a password.
  if (email->empty() || clave->empty()) {
    llamada.respuesta->error("faltan el correo o la contraseña");
    return;
  }
  // Writing two texts into memory cannot fail, so "no se pudo preparar: {}"
  // has no way to happen here.
  std::string texto;
  // The JSON is built on the calling thread, so the job captures only the finished text.
  escribir_clave_guardada(ClaveGuardada{std::move(*email), std::move(*clave)}, texto);
  auto app = llamada.app;
  // The first callable runs on the blocking pool; the second receives its result, or an empty
  // optional when it could not run.
  app->ejecutor().bloqueante(
      [app, texto = std::move(texto)]() -> kit::Resultado<void> {
        auto entrada = abrir_llavero(app->llavero());
        if (!entrada) return kit::pasar_error(entrada);
        if (auto r = entrada->fijar_texto(texto); !r)
          return std::unexpected(
              kit::formatear("el llavero no lo aceptó: {}", r.error().descripcion));
        return {};
      },
      [respuesta = llamada.respuesta](std::optional<kit::Resultado<void>> r) {
        // An empty optional means the job never ran; it is reported under the same prefix as a
        // write the keychain refused.
        if (!r)
          respuesta->error(kit::formatear("el llavero no lo aceptó: {}", SIN_HILO));
        else if (!*r)
          respuesta->error(std::move(r->error()));
        else
          respuesta->exito("null");
      });
}

// Always answers with success: the stored pair or null.
void leer_clave(kit::Llamada&& llamada) {
  auto app = llamada.app;
  app->ejecutor().bloqueante(
      [app]() -> std::string {
        // Every failure is null: the page only needs to know there is no pair.
        auto entrada = abrir_llavero(app->llavero());
        if (!entrada) return "null";
        auto texto = entrada->leer_texto();
        if (!texto) return "null";
        auto registro = leer_clave_guardada(*texto);
        if (!registro) return "null";
        std::string json;
        // The pair is re-encoded rather than passed through, so an array-form entry reaches the
        // page as an object and unknown keys are dropped.
        escribir_clave_guardada(*registro, json);
        return json;
      },
      [respuesta = llamada.respuesta](std::optional<std::string> json) {
        // A job that could not run also answers null, like every other failure.
        respuesta->exito(json ? std::move(*json) : std::string("null"));
      });
}

void olvidar_clave(kit::Llamada&& llamada) {
  auto app = llamada.app;
  app->ejecutor().bloqueante(
      [app]() -> kit::Resultado<void> {
        auto entrada = abrir_llavero(app->llavero());
        if (!entrada) return kit::pasar_error(entrada);
        auto r = entrada->borrar();
        // Forgetting what is not stored succeeds.
        if (!r && r.error().tipo != kit::TipoDeFalloDeLlavero::sin_entrada)
          return std::unexpected(
              kit::formatear("el llavero no la soltó: {}", r.error().descripcion));
        return {};
      },
      [respuesta = llamada.respuesta](std::optional<kit::Resultado<void>> r) {
        // Same answer shape as guardar_clave, under this command's own prefix.
        if (!r)
          respuesta->error(kit::formatear("el llavero no la soltó: {}", SIN_HILO));
        else if (!*r)
          respuesta->error(std::move(r->error()));
        else
          respuesta->exito("null");
      });
}

}  // namespace quillora
