// Effect shortcuts: the records shared with the panel, the managed state
// `Atajos`, the saved configuration (atajos.json plus the token in the
// keychain), the shortcut log, applying a configuration to the global-shortcut
// service, and the press handler that fires the service's effects over HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/json.hpp"
#include "kit/kit.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "kit/red/http.hpp"

namespace quillora {

// ------------------------------------------------------------------ records

struct AtajoDeEfecto {
  std::string atajo;     // the combination as the panel wrote it
  std::string efectoId;  // the effect's id, or "__detener_todo__"
  std::string nombre;    // display name
  bool operator==(const AtajoDeEfecto&) const = default;
};

struct Configuracion {
  std::vector<AtajoDeEfecto> lista;
  std::string token;    // empty: no token
  std::string baseUrl;  // empty: no address
  bool operator==(const Configuracion&) const = default;
};

struct AtajoFallido {
  std::string atajo;
  std::string motivo;
  bool operator==(const AtajoFallido&) const = default;
};

struct EstadoDeAtajos {
  std::vector<std::string> puestos;
  std::vector<AtajoFallido> fallidos;
  bool conToken = false;
  bool operator==(const EstadoDeAtajos&) const = default;
};

inline constexpr std::string_view SERVICIO_DEL_LLAVERO = "Quillora";
inline constexpr std::string_view CUENTA_DEL_TOKEN = "token-de-atajos";
inline constexpr std::string_view EFECTO_DETENER_TODO = "__detener_todo__";
// The most of an effects answer's body that is read (and logged).
inline constexpr size_t LIMITE_DEL_CUERPO_DE_EFECTO = 64 * 1024;

// ------------------------------------------------------------ managed state

// One per application, behind one (non re-entrant) mutex. The lock carries a
// damaged flag: a holder abandoned by an exception marks it, for good.
class Atajos {
 public:
  struct Contenido {
    Configuracion configuracion;
    std::vector<std::string> puestos;
    std::vector<AtajoFallido> fallidos;
  };

  // Holds the lock for its life; destroyed while an exception unwinds
  // through it, it marks the state damaged.
  class Guardia {
   public:
    explicit Guardia(Atajos& a) : a_(&a), l_(a.m_), excepciones_(std::uncaught_exceptions()) {}
    ~Guardia() {
      if (std::uncaught_exceptions() > excepciones_) a_->danado_ = true;
    }
    Guardia(const Guardia&) = delete;
    Guardia& operator=(const Guardia&) = delete;
    Contenido& operator*() { return a_->contenido_; }
    Contenido* operator->() { return &a_->contenido_; }
    bool danado() const { return a_->danado_; }

   private:
    Atajos* a_;
    std::unique_lock<std::mutex> l_;
    int excepciones_;
  };

  Guardia bloquear() { return Guardia(*this); }

  // Applies run one at a time: one asked for while another waits for the
  // desktop starts when that one has ended. A lock of its own, never held
  // with the state's.
  struct Turnos {
    std::mutex m;
    bool ocupado = false;
    std::deque<std::function<void()>> esperando;
  };
  Turnos& turnos() { return turnos_; }

 private:
  std::mutex m_;
  bool danado_ = false;  // under m_
  Contenido contenido_;
  Turnos turnos_;
};

// The application's `Atajos` (installed at start-up, so always there).
Atajos& atajos_de(kit::Aplicacion& app);

// --------------------------------------------------- readers and writers

// Field step of an AtajoDeEfecto member: 0 atajo, 1 efectoId, 2 nombre,
// nullopt for any other key (skipped).
std::optional<size_t> identificar_campo_de_atajo(std::string_view clave);
std::string_view describir_atajo_de_efecto();  // "struct AtajoDeEfecto"
std::string_view describir_configuracion();    // "struct Configuracion"

// One record, as an object or as an array in field order.
kit::json::Res<AtajoDeEfecto> leer_atajo_de_efecto(kit::json::Lector& l);
// An array of records from the reader's position.
kit::json::Res<std::vector<AtajoDeEfecto>> leer_lista_de_atajos(kit::json::Lector& l);

// The content of atajos.json: the list, the token of an older file (unset
// when absent or null) and the base URL. Only blanks may follow.
struct ConfiguracionGuardada {
  std::vector<AtajoDeEfecto> lista;
  std::optional<std::string> token;
  std::string baseUrl;
};
kit::json::Res<ConfiguracionGuardada> leer_archivo_de_atajos(std::string_view texto);

// The written form of atajos.json: lista and baseUrl, two-space pretty form,
// no final line feed.
std::string texto_de_atajos_json(const Configuracion& c);

// The status answer, compact: {"puestos":[...],"fallidos":[...],"conToken":b}
std::string json_de_estado(const EstadoDeAtajos& e);
void responder_estado_de_atajos(kit::Llamada& llamada, const EstadoDeAtajos& e);

// ------------------------------------------------------- saved configuration

// Data folder + "atajos.json", or nothing when the folder is unknown.
std::optional<std::filesystem::path> ruta_de_atajos(kit::Aplicacion& app);
// The file, with the token from the keychain (the older file's token when the
// keychain gives none); nothing on any failure. Blocks while the keychain
// answers, so never on the loop.
std::optional<Configuracion> leer_configuracion_guardada(kit::Aplicacion& app);
// The same from the loop: the file here, the keychain on the blocking pool,
// then `despues` with the result on the loop (at once when the file gives
// nothing, since the keychain is then not asked).
void leer_configuracion_guardada(kit::Aplicacion& app,
                                 std::function<void(std::optional<Configuracion>)> despues);

// ---------------------------------------------------------------------- log

// "[día {D} {HH}:{MM}:{SS}]" for that instant (before 1970: day 0, 00:00:00).
std::string sello_de_registro(std::chrono::system_clock::time_point instante);
// The message as it may stand in one log line: the C0 and C1 controls, DEL,
// U+2028 and U+2029 written as JSON-style escapes (\n, \t, \u001b, \u0085,
// \u2028...), so a message is always one line and never a terminal sequence.
std::string escapar_para_registro(std::string_view mensaje);
// The whole log line: stamp, blank, the escaped message, line feed.
std::string linea_de_registro(std::chrono::system_clock::time_point instante,
                              std::string_view mensaje);
// Appends one line to atajos.log in the log folder (one write, O_APPEND; the
// file is kept 0600) and echoes "[atajos] {mensaje}" on standard output,
// the message escaped in both. Never fails; any thread.
void anotar_en_registro(kit::Aplicacion& app, std::string_view mensaje);

// ----------------------------------------------------------------- applying

inline constexpr std::string_view MOTIVO_ESCRIBE_SIMBOLOS =
    "escribe símbolos: se desactivó para que se pueda teclear. Vuelve a grabarlo con Ctrl o Cmd.";

// The next "+"-separated part of `texto` from `posicion` (advanced), trimmed
// of white space; empty parts are left out. nullopt at the end.
std::optional<std::string_view> siguiente_parte_de_atajo(std::string_view texto, size_t& posicion);
// A combination that would type a symbol (so it is not registered).
bool escribe_simbolos(std::string_view atajo);

// Removes every earlier shortcut, registers the new list, keeps the outcome
// in Atajos, saves, and gives the status to `al_terminar`, on the loop. It
// returns at once: the desktop may answer the registration later, and the
// save runs on the blocking pool. Applies run one at a time, in the order
// asked. From another thread it is handed to the loop.
using AlAplicar = std::function<void(EstadoDeAtajos)>;
void aplicar_configuracion(kit::Aplicacion& app, Configuracion configuracion,
                           AlAplicar al_terminar = {});
// The line of a desktop that dropped the shortcuts on its own.
inline constexpr std::string_view PREFIJO_DE_ATAJOS_PERDIDOS =
    "el escritorio quitó los atajos hasta la próxima configuración: ";
// The save step: token to the keychain (never to the file), then atajos.json.
void guardar_configuracion(kit::Aplicacion& app, const Configuracion& configuracion);
// The set-up hook's branch: reads the saved configuration without waiting
// on the loop for the keychain, logs, applies it on the loop, and runs
// `despues` there once the apply has ended (or at once when there is none).
void aplicar_configuracion_guardada(kit::Aplicacion& app, std::function<void()> despues);

// ------------------------------------------------------------------ presses

// The application-wide handler given to the global-shortcut service.
void manejador_de_pulsaciones(kit::Aplicacion& app, const kit::Combinacion& combinacion,
                              kit::EstadoDePulsacion estado);
void atender_pulsacion(kit::Aplicacion& app, const kit::Combinacion& combinacion,
                       kit::EstadoDePulsacion estado);
// One effects call, as a detached task on app.ejecutor() that hands the
// exchange to the network thread; logs its outcome and tells the pages.
// `inicio` is the press: the logged time counts from it.
void disparar_efecto(std::shared_ptr<kit::Aplicacion> app, std::string baseUrl, std::string token,
                     std::string efectoId, std::string nombre, bool detener,
                     std::chrono::steady_clock::time_point inicio);
// The log line and the event of an ended effects call.
void informar_del_efecto(kit::Aplicacion& app, const std::string& nombre,
                         const kit::http::Cliente::Desenlace& r);

// The request URL for a base URL: every trailing "/" removed, then the path.
std::string url_de_efecto(std::string_view baseUrl, bool detener);
// {"efectoId":"..."} or {} for the stop-all call.
std::string cuerpo_de_efecto(std::string_view efectoId, bool detener);

}  // namespace quillora
